// The page's states as a person meets them, each reached the way the application leads there: the
// accessibility checks walk them all, light and dark, at the default and at the smallest sizes.

import { clickButton, emit, open, waitForText } from './harness.mjs';
import { ACTIVITY, CONFLICTS, NOW, PAIRS, signedIn, signedOut, status, statusRow } from './fixtures.mjs';

export const BUSY = signedIn({
  update: { state: 'available', version: '0.12.0', notes: "What's new:\nFaster listing of large folders, and uploads resume after a restart.\nhttps://drive.example.org/releases/0.12.0" },
  status: status({
    activity: ACTIVITY,
    conflicts: CONFLICTS,
    problems: [
      { pair: 'p-photos', rel: 'Trips/locked.raw', reason: "can't read the file: permission denied" },
      { pair: 'p-work', rel: 'Reports/2024/summary with a rather long name for one line.ods', reason: 'the name is too long for the server' },
      { pair: 'p-work', rel: 'tmp/aux.txt', reason: "the name isn't allowed on the server" },
      { pair: 'p-work', rel: 'build/cache.bin', reason: 'the file changed while it was read' },
      { pair: 'p-backup', rel: 'old/core', reason: 'the file is larger than the server allows' },
      { pair: 'p-backup', rel: 'old/core.1', reason: 'the file is larger than the server allows' },
      { pair: 'p-backup', rel: 'old/core.2', reason: 'the file is larger than the server allows' },
    ],
    pairs: [
      statusRow(PAIRS[0], { state: 'syncing' }),
      statusRow(PAIRS[1], { state: 'idle', conflicts: 2 }),
      statusRow(PAIRS[2], { state: 'waiting' }),
    ],
  }),
});

export const HELD = signedIn({
  update: { state: 'downloading', version: '0.12.0', done: 12_500_000, total: null },
  status: status({
    state: 'attention',
    detail: 'Some folders need you',
    pairs: [
      statusRow(PAIRS[0], { state: 'paused', hold: { kind: 'deletes', count: 212 } }),
      statusRow(PAIRS[1], { state: 'paused', hold: { kind: 'deletes', count: 40 } }),
      statusRow(PAIRS[2], { state: 'paused', hold: { kind: 'remoteMissing' } }),
    ],
  }),
});

export const SERVER_FOLDERS = [
  { name: 'Documents', path: '/Documents', computers: ['Laptop'] },
  { name: 'Photos', path: '/Photos', computers: [] },
  { name: 'Work', path: '/Work', computers: ['Laptop', 'Office iMac'] },
];

const FRESH = signedIn({ pairs: [], status: status({ pairs: [] }) });

async function signedInAt(session, snapshot, label, marker, dark) {
  const opened = await open(session, { dark, auto: { snapshot: { value: snapshot }, get_autostart: { value: false }, list_remote: { value: SERVER_FOLDERS } } });
  await waitForText(opened.page, 'Vesk Sync');
  if (label) await clickButton(opened.page, label);
  await waitForText(opened.page, marker);
  return opened.page;
}

/** name, and how to reach it in a new page: each gives the page, with the state showing. */
export const STATES = [
  ['loading', async (session, dark) => {
    const { page } = await open(session, { dark });
    await page.waitForSelector('.loader-page');
    return page;
  }],
  ['signin', async (session, dark) => {
    const { page } = await open(session, { dark, auto: { snapshot: { value: signedOut({ serverUrl: 'https://drive.example.org', username: 'marta' }) } } });
    await waitForText(page, 'Sign in to Vesk');
    return page;
  }],
  ['signin-code-error', async (session, dark) => {
    const { page } = await open(session, { dark, auto: {
      snapshot: { value: signedOut({ serverUrl: 'https://drive.example.org', username: 'marta' }) },
      sign_in: { error: 'two_factor_required: Enter the code from your authenticator app' },
    } });
    await waitForText(page, 'Sign in to Vesk');
    await page.type('#password', 'secret');
    await clickButton(page, 'Sign in');
    await waitForText(page, 'Code from your authenticator app');
    await page.evaluate(() => {
      window.__fake.auto.sign_in = { error: 'That code is wrong. Use the newest code from your app, or a recovery code.' };
    });
    await page.type('#code', '123456');
    await clickButton(page, 'Sign in');
    await waitForText(page, 'That code is wrong.');
    return page;
  }],
  ['overview', async (session, dark) => {
    const page = await signedInAt(session, BUSY, null, 'Sync now', dark);
    await emit(page, 'progress', { pair: 'p-photos', phase: 'syncing', done: 37, total: 120, uploads: 40, downloads: 80, bytesTotal: 2_400_000_000, bytesDone: 800_000_000, bytesMoving: 30_000_000, startedAt: NOW - 95_000 });
    await emit(page, 'transfer', { pair: 'p-photos', rel: 'Trips/rome-4k.mov', upload: false, done: 310_000_000, total: 1_200_000_000 });
    await waitForText(page, 'rome-4k.mov');
    return page;
  }],
  ['overview-transfer', async (session, dark) => {
    const page = await signedInAt(session, signedIn(), null, 'Up to date', dark);
    await emit(page, 'transfer', { pair: 'p-work', rel: 'Reports/annual.pdf', upload: true, done: 1_048_576, total: 4_194_304 });
    await waitForText(page, 'Uploading annual.pdf');
    return page;
  }],
  ['overview-held', (session, dark) => signedInAt(session, HELD, null, '212 files deleted from Pictures', dark)],
  ['overview-signed-out', (session, dark) =>
    signedInAt(session, signedIn({ status: status({ signedOut: true, state: 'offline', detail: 'The server refused this computer (HTTP 401)' }) }), null, 'Vesk Sync was signed out', dark)],
  ['overview-update-installing', (session, dark) =>
    signedInAt(session, signedIn({ paused: true, update: { state: 'installing', version: '0.12.0' }, status: status({ state: 'paused', detail: 'Paused' }) }), null, 'Vesk Sync restarts by itself in a moment.', dark)],
  ['overview-empty', (session, dark) => signedInAt(session, FRESH, null, 'Ready to sync', dark)],
  ['folders', (session, dark) => signedInAt(session, BUSY, 'Folders', 'Add folder', dark)],
  ['folders-confirm', async (session, dark) => {
    const page = await signedInAt(session, BUSY, 'Folders', 'Add folder', dark);
    await page.click('[data-test=folder-card] .card-buttons button:last-child');
    await waitForText(page, 'The files stay where they are');
    return page;
  }],
  ['folders-add', async (session, dark) => {
    const page = await signedInAt(session, FRESH, null, 'Ready to sync', dark);
    await clickButton(page, 'Add a folder');
    await waitForText(page, 'Already in Vesk');
    await page.type('#local-folder', '/home/me/Projects');
    return page;
  }],
  ['folders-browser', async (session, dark) => {
    const page = await signedInAt(session, FRESH, null, 'Ready to sync', dark);
    await clickButton(page, 'Add a folder');
    await waitForText(page, 'Already in Vesk');
    await clickButton(page, 'Browse…');
    await waitForText(page, 'Work', '[data-test=browser-body]');
    return page;
  }],
  ['conflicts', (session, dark) => signedInAt(session, BUSY, 'Conflicts', 'Resolve in Vesk', dark)],
  ['activity', (session, dark) => signedInAt(session, BUSY, 'Activity', 'Uploaded', dark)],
  ['settings', (session, dark) => signedInAt(session, BUSY, 'Settings', 'Settings and logs', dark)],
  ['settings-confirm', async (session, dark) => {
    const page = await signedInAt(session, signedIn({ update: { state: 'failed', message: "can't reach the server" } }), 'Settings', 'Settings and logs', dark);
    await clickButton(page, 'Sign out…');
    await waitForText(page, "this computer's sign-in is revoked");
    return page;
  }],
];
