// Snapshots as the application sends them, for the browser tests.

export const NOW = Date.now();
const MIN = 60_000;

export function signedOut(over = {}) {
  return {
    signedIn: false,
    serverUrl: '',
    username: '',
    deviceName: '',
    computerName: 'studio-pc',
    pairs: [],
    paused: false,
    order: 'path',
    status: null,
    progress: null,
    version: '0.11.4',
    stateDir: '/home/me/Library/Application Support/Vesk Sync',
    update: { state: 'idle' },
    avatar: null,
    accent: null,
    ...over,
  };
}

export const PAIRS = [
  { id: 'p-photos', localPath: '/home/me/Pictures', remotePath: '/Pictures', mode: 'two-way', paused: false },
  { id: 'p-work', localPath: '/home/me/Work', remotePath: '/Work', mode: 'two-way', paused: false },
  { id: 'p-backup', localPath: '/home/me/Projects', remotePath: '/Projects', mode: 'backup', paused: false },
];

export function statusRow(pair, over = {}) {
  return { id: pair.id, localPath: pair.localPath, remotePath: pair.remotePath, state: 'idle', hold: null, lastSync: NOW - 4 * MIN, conflicts: 0, problems: 0, ...over };
}

export function status(over = {}) {
  return {
    state: 'idle',
    detail: '',
    signedOut: false,
    lastSync: NOW - 4 * MIN,
    pairs: PAIRS.map((p) => statusRow(p)),
    conflicts: [],
    problems: [],
    activity: [],
    ...over,
  };
}

export function signedIn(over = {}) {
  return signedOut({
    signedIn: true,
    serverUrl: 'https://drive.example.org',
    username: 'marta',
    deviceName: 'Studio PC',
    pairs: PAIRS,
    status: status(),
    ...over,
  });
}

export const ACTIVITY = [
  { at: NOW - 20_000, pair: 'p-work', rel: 'Reports/2024/q1.xlsx', kind: 'up', text: 'Uploaded' },
  { at: NOW - 3 * MIN, pair: 'p-photos', rel: 'Trips/rome.jpg', kind: 'down', text: 'Downloaded' },
  { at: NOW - 9 * MIN, pair: 'p-work', rel: 'old/plan.txt', kind: 'move', text: 'Moved from plan.txt' },
  { at: NOW - 40 * MIN, pair: 'p-work', rel: 'draft.md', kind: 'trash', text: 'Moved to the trash' },
  { at: NOW - 2 * 60 * MIN, pair: 'p-work', rel: 'budget.ods', kind: 'conflict', text: 'Changed here and on another device' },
  { at: NOW - 3 * 60 * MIN, pair: 'p-photos', rel: 'locked.raw', kind: 'error', text: "can't read the file: permission denied" },
  { at: NOW - 5 * 60 * MIN, pair: 'p-photos', rel: '', kind: 'info', text: 'Lost the live connection' },
  { at: NOW - 6 * 60 * MIN, pair: 'p-gone', rel: 'x/y.txt', kind: 'sparkle', text: 'Something new' },
];

export const CONFLICTS = [
  { pair: 'p-work', rel: 'Reports/2024/q1.xlsx' },
  { pair: 'p-work', rel: 'notes.txt' },
  { pair: 'p-photos', rel: 'Trips/rome.jpg' },
];
