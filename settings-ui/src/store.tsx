// SnapshotStore and the trackers: what the page keeps of the application's state. The snapshot is
// replaced whole by each newer one, whether it came as an event or as a command's answer.

import { createContext } from 'preact';
import { useContext, useEffect, useRef, useState } from 'preact/hooks';
import { bridge, listen } from './bridge';
import { trackTransfer, type SpeedMemory } from './progress';
import type { PageId, Progress, Snapshot, Transfer, TransferPayload } from './types';

export interface Store {
  snapshot: Snapshot;
  replace: (snapshot: Snapshot) => void;
}

export const StoreContext = createContext<Store | null>(null);

export function useStore(): Store {
  const store = useContext(StoreContext);
  if (!store) throw new Error('no snapshot store');
  return store;
}

/** Hands an answer to the store only when it is a snapshot; null answers change nothing. */
export function isSnapshot(answer: unknown): answer is Snapshot {
  return answer !== null && typeof answer === 'object' && 'signedIn' in answer;
}

/** Follows a page event while the calling component is shown. */
export function useEvent<T>(name: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let dropped = false;
    const unlisten = listen<T>(name, (payload) => {
      if (!dropped) latest.current(payload);
    });
    return () => {
      dropped = true;
      void unlisten.then((stop) => stop());
    };
  }, [name]);
}

/** The snapshot: registers for the event first, then asks; whatever arrives last is shown. */
export function useSnapshotStore(): [Snapshot | null, (snapshot: Snapshot) => void] {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const alive = useRef(true);
  const replace = useRef((next: Snapshot) => {
    if (alive.current) setSnapshot(next);
  }).current;
  useEvent<Snapshot>('snapshot', replace);
  useEffect(() => {
    alive.current = true;
    bridge.snapshot().then(replace, () => {
      // the loader stays until a "snapshot" event arrives
    });
    return () => void (alive.current = false);
  }, []);
  return [snapshot, replace];
}

/** The file in flight with its smoothed speed; lives with the signed-in frame. */
export function useTransferTracker(): Transfer | null {
  const [transfer, setTransfer] = useState<Transfer | null>(null);
  const memory = useRef<SpeedMemory | null>(null);
  useEvent<TransferPayload | null>('transfer', (payload) => {
    const tracked = trackTransfer(memory.current, payload, performance.now());
    memory.current = tracked.memory;
    setTransfer(tracked.transfer);
  });
  return transfer;
}

/** The running pass: the snapshot's progress when the frame first shows, then every event. Given
 *  only while the snapshot has a status. */
export function useProgressTracker(snapshot: Snapshot): Progress | null {
  const [progress, setProgress] = useState<Progress | null>(() => snapshot.progress);
  useEvent<Progress | null>('progress', (payload) => setProgress(payload ?? null));
  return snapshot.status ? progress : null;
}

export function useNavigate(go: (page: PageId) => void): void {
  useEvent<PageId>('navigate', (page) => go(page));
}
