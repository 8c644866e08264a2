// The page's only way to the application: named commands through the web view's message handler
// "vesk", and events that the application delivers by calling window.__veskEmit(name, json).

import { errorText } from './text';
import type { Accent, Mode, Order, RemoteFolder, Snapshot } from './types';

interface MessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { vesk?: MessageHandler } };
    __veskEmit?: (name: string, json: unknown) => void;
  }
}

type Handler = (payload: unknown) => void;
const handlers = new Map<string, Set<Handler>>();

window.__veskEmit = (name: string, json: unknown) => {
  const set = handlers.get(name);
  if (!set || set.size === 0) return;
  let payload: unknown = json;
  if (typeof json === 'string') {
    try {
      payload = JSON.parse(json);
    } catch {
      return; // a payload that isn't JSON is no event of ours
    }
  }
  for (const handler of [...set]) handler(payload);
};

/** Invokes a command; the promise rejects with the application's error text. */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const vesk = window.webkit?.messageHandlers?.vesk;
  if (!vesk) throw 'the application is not reachable from this page';
  try {
    return (await vesk.postMessage({ cmd, args })) as T;
  } catch (error) {
    throw errorText(error);
  }
}

/** Registers a handler; the promise gives the function that unregisters it. */
export function listen<T>(name: string, handler: (payload: T) => void): Promise<() => void> {
  const wrapped = handler as Handler;
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(wrapped);
  return Promise.resolve(() => {
    handlers.get(name)?.delete(wrapped);
  });
}

export type Directory = 'desktop' | 'documents' | 'downloads' | 'pictures' | 'audio' | 'video' | 'home';

/** A well-known folder of the user, or "" when it can't be resolved. */
export async function resolveDirectory(directory: Directory): Promise<string> {
  try {
    const path = await invoke<unknown>('shell:path.resolve_directory', { directory });
    return typeof path === 'string' ? path : '';
  } catch {
    return '';
  }
}

export function joinPath(parts: string[]): Promise<string> {
  return invoke<string>('shell:path.join', { parts });
}

/** The command table: one operation per application command. */
export const bridge = {
  snapshot: () => invoke<Snapshot>('snapshot'),
  signIn: (args: { server: string; username: string; password: string; deviceName: string; code?: string }) =>
    invoke<Snapshot>('sign_in', args),
  signOut: () => invoke<Snapshot>('sign_out'),
  addPair: (args: { local: string; remote: string; mode: Mode; firstSync: string }) => invoke<Snapshot>('add_pair', args),
  removePair: (id: string) => invoke<Snapshot>('remove_pair', { id }),
  updatePair: (id: string, mode: Mode | null, paused: boolean | null) => invoke<Snapshot>('update_pair', { id, mode, paused }),
  reconnectPair: (id: string) => invoke<Snapshot>('reconnect_pair', { id }),
  setPaused: (paused: boolean) => invoke<Snapshot>('set_paused', { paused }),
  setOrder: (order: Order) => invoke<Snapshot>('set_order', { order }),
  setAccent: (accent: Accent) => invoke<Snapshot>('set_accent', { accent }),
  syncNow: () => invoke<null>('sync_now'),
  retryStart: () => invoke<Snapshot>('retry_start'),
  resolveDeletes: (id: string, choice: 'restore' | 'delete') => invoke<null>('resolve_deletes', { id, choice }),
  listRemote: (path: string) => invoke<RemoteFolder[]>('list_remote', { path }),
  pickLocalFolder: () => invoke<string | null>('pick_local_folder'),
  openLocal: (pair: string, rel = '') => invoke<unknown>('open_local', { pair, rel }),
  openWeb: (route: string) => invoke<unknown>('open_web', { route }),
  openLogs: () => invoke<unknown>('open_logs'),
  getAutostart: () => invoke<boolean>('get_autostart'),
  setAutostart: (enabled: boolean) => invoke<boolean>('set_autostart', { enabled }),
  checkUpdate: () => invoke<Snapshot>('check_update'),
  installUpdate: () => invoke<unknown>('install_update'),
  openExternal: (url: string) => invoke<unknown>('open_external', { url }),
};
