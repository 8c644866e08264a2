// The application's records as the page receives them. The page never edits them: a newer
// snapshot replaces the old one whole.

export type Mode = 'two-way' | 'backup';
export type FirstSync = 'merge' | 'computer-wins' | 'server-wins';
export type Order = 'path' | 'newest' | 'smallest';
export type Accent = 'blue' | 'green' | 'orange' | 'red' | 'purple';
export type PageId = 'overview' | 'folders' | 'conflicts' | 'activity' | 'settings';

export interface PairConfig {
  id: string;
  localPath: string;
  remotePath: string;
  mode: Mode;
  paused: boolean;
}

export interface Hold {
  kind: 'localMissing' | 'remoteMissing' | 'deletes' | string;
  count?: number;
}

export interface PairStatus {
  id: string;
  localPath: string;
  remotePath: string;
  state: 'waiting' | 'syncing' | 'idle' | 'paused' | 'attention' | 'offline' | string;
  hold: Hold | null;
  lastSync: number | null;
  conflicts: number;
  problems: number;
}

export interface Conflict {
  pair: string;
  rel: string;
}

export interface Problem {
  pair: string;
  rel: string;
  reason: string;
}

export interface Activity {
  at: number;
  pair: string;
  rel: string;
  kind: string;
  text: string;
}

export interface Status {
  state: 'starting' | 'idle' | 'syncing' | 'paused' | 'attention' | 'offline' | 'error' | string;
  detail: string;
  signedOut: boolean;
  lastSync: number | null;
  pairs: PairStatus[];
  conflicts: Conflict[];
  problems: Problem[];
  activity: Activity[];
}

export interface Progress {
  pair: string;
  phase: 'checking' | 'folders' | 'syncing' | string;
  done: number;
  total: number;
  uploads: number;
  downloads: number;
  bytesTotal: number;
  bytesDone: number;
  bytesMoving: number;
  startedAt: number;
}

export interface TransferPayload {
  pair: string;
  rel: string;
  upload: boolean;
  done: number;
  total: number;
}

/** A transfer as the page keeps it: the event's payload plus the smoothed speed in bytes/s. */
export interface Transfer extends TransferPayload {
  speed: number;
}

export type UpdateStatus =
  | { state: 'idle' }
  | { state: 'checking' }
  | { state: 'upToDate'; checkedAt: number }
  | { state: 'available'; version: string; notes: string }
  | { state: 'downloading'; version: string; done: number; total: number | null }
  | { state: 'installing'; version: string }
  | { state: 'failed'; message: string; version?: string };

export interface Snapshot {
  signedIn: boolean;
  serverUrl: string;
  username: string;
  deviceName: string;
  computerName: string;
  pairs: PairConfig[];
  paused: boolean;
  order: Order;
  status: Status | null;
  progress: Progress | null;
  /** Why the engine couldn't start; null while it runs, starts or when signed out. */
  startError: string | null;
  version: string;
  stateDir: string;
  update: UpdateStatus;
  avatar: string | null;
  accent: Accent | null;
}

export interface RemoteFolder {
  name: string;
  path: string;
  computers: string[];
}
