// How the page turns the engine's progress, the file in flight and each folder's status row into
// texts, fractions and an estimate of the time left. Pure: the clock is always passed in.

import { baseName, countOf, formatCount, formatDuration, formatSize, timeAgo } from './format';
import type { PairConfig, PairStatus, Progress, Snapshot, Transfer } from './types';

/** Each item of a pass weighs as much as half a MiB of content, so a pass of many small files
 *  still gets a fair estimate. */
export const ITEM_WORK = 524_288;
/** Small passes stay out of sight unless they take longer than this. */
const SHOW_AFTER_MS = 1500;
const SAMPLE_EVERY_MS = 1000;
const SAMPLE_SPAN_MS = 60_000;
const WINDOW_MIN_S = 10;
const TRUST_AFTER_S = 3;

export function progressShown(progress: Progress | null | undefined, now: number): progress is Progress {
  if (!progress || !(progress.total > 0)) return false;
  return progress.total >= 5 || now - progress.startedAt > SHOW_AFTER_MS;
}

function effectiveBytes(progress: Progress): number {
  return Math.min(progress.bytesTotal, progress.bytesDone + progress.bytesMoving);
}

export function progressFraction(progress: Progress): number {
  if (progress.phase !== 'folders' && progress.bytesTotal > 0) {
    return effectiveBytes(progress) / progress.bytesTotal;
  }
  return progress.total > 0 ? progress.done / progress.total : 0;
}

function counts(progress: Progress): { done: string; total: string } {
  return {
    done: formatCount(Math.min(progress.done, progress.total)),
    total: formatCount(progress.total),
  };
}

export function progressTitle(progress: Progress, folder: string | null): string {
  const { done, total } = counts(progress);
  const where = folder ? ` in ${folder}` : '';
  if (progress.phase === 'checking') return `Checking files${where}: ${done} of ${total}`;
  if (progress.phase === 'folders') return `Creating folders${where}: ${done} of ${total}`;
  const one = progress.total === 1;
  if (progress.uploads === progress.total) {
    return `Uploading ${done} of ${total} ${one ? 'file' : 'files'}${where}`;
  }
  if (progress.downloads === progress.total) {
    return `Downloading ${done} of ${total} ${one ? 'file' : 'files'}${where}`;
  }
  return `Syncing ${done} of ${total} ${one ? 'change' : 'changes'}${where}`;
}

export function progressShort(progress: Progress): string {
  const { done, total } = counts(progress);
  if (progress.phase === 'checking') return `Checking ${done} of ${total}`;
  if (progress.phase === 'folders') return `Creating folders ${done} of ${total}`;
  if (progress.uploads === progress.total) return `Uploading ${done} of ${total}`;
  if (progress.downloads === progress.total) return `Downloading ${done} of ${total}`;
  return `Syncing ${done} of ${total}`;
}

/** The folder named in titles: only worth saying when there is more than one folder. */
export function progressFolder(progress: Progress, pairs: readonly PairConfig[]): string | null {
  if (pairs.length < 2) return null;
  const pair = pairs.find((p) => p.id === progress.pair);
  return pair ? baseName(pair.localPath) : null;
}

// ---- The progress card's rate and estimate ----

export interface Sample {
  at: number;
  work: number;
}

/** Rate samples of one progress run, identified by its start. */
export interface Samples {
  run: number | null;
  list: Sample[];
}

export const noSamples: Samples = { run: null, list: [] };

export interface ProgressFigures {
  fraction: number;
  bytes: number;
  itemRate: number;
  byteRate: number;
  trusted: boolean;
  work: number;
  totalWork: number;
  workRate: number;
  /** Seconds left, or null when no estimate can be shown. */
  left: number | null;
  parts: string[];
  detail: string;
  samples: Samples;
}

/** Adds a sample at most once a second and keeps about a minute of them (at least two). */
export function nextSamples(samples: Samples, run: number, now: number, work: number): Samples {
  const list = samples.run === run ? [...samples.list] : [];
  const newest = list[list.length - 1];
  if (!newest || now - newest.at >= SAMPLE_EVERY_MS) list.push({ at: now, work });
  while (list.length > 2 && now - list[0].at > SAMPLE_SPAN_MS) list.shift();
  return { run, list };
}

function rateText(progress: Progress, itemRate: number): string {
  const amount = itemRate < 10 ? itemRate.toFixed(1) : String(Math.round(itemRate));
  return `${amount} ${progress.phase === 'folders' ? 'folders' : 'files'}/s`;
}

export function progressFigures(progress: Progress, now: number, samples: Samples): ProgressFigures {
  const folders = progress.phase === 'folders';
  const elapsed = Math.max(0.001, (now - progress.startedAt) / 1000);
  const bytes = folders ? 0 : effectiveBytes(progress);
  const fraction = progressFraction(progress);
  const itemRate = progress.done / elapsed;
  const byteRate = bytes / elapsed;
  const trusted = elapsed >= TRUST_AFTER_S && (progress.done > 0 || bytes > 0);
  const work = progress.done * ITEM_WORK + bytes;
  const totalWork = progress.total * ITEM_WORK + (folders ? 0 : Math.max(progress.bytesTotal, bytes));

  const next = nextSamples(samples, progress.startedAt, now, work);
  const base = next.list[0];
  const window = (now - base.at) / 1000;
  const workRate = window >= WINDOW_MIN_S ? (work - base.work) / window : work / elapsed;
  const estimate = trusted && workRate > 0 ? (totalWork - work) / workRate : null;
  const left = estimate !== null && estimate > 0 && Number.isFinite(estimate) ? estimate : null;

  const parts: string[] = [];
  if (folders) {
    if (trusted && itemRate >= 0.1) parts.push(rateText(progress, itemRate));
    if (left !== null) parts.push(`${formatDuration(left)} left for the folders`);
    if (progress.bytesTotal > 0) parts.push(`then ${formatSize(progress.bytesTotal)} of files`);
  } else {
    if (progress.bytesTotal > 0) parts.push(`${formatSize(bytes)} of ${formatSize(progress.bytesTotal)}`);
    if (trusted && itemRate >= 0.1 && progress.total > 1) parts.push(rateText(progress, itemRate));
    if (trusted && byteRate > 0) parts.push(`${formatSize(byteRate)}/s`);
    if (left !== null) parts.push(`${formatDuration(left)} left`);
  }
  const joined = parts.join(' \u00b7 ');
  let detail: string;
  if (progress.phase === 'checking') detail = `Comparing this computer's files with Vesk. ${joined}`;
  else if (folders) detail = `Making the folders first, then the files go in. ${joined}`;
  else detail = joined || 'Starting\u2026';

  return { fraction, bytes, itemRate, byteRate, trusted, work, totalWork, workRate, left, parts, detail, samples: next };
}

// ---- The file in flight ----

/** What the transfer tracker remembers of the last event, to smooth the speed. */
export interface SpeedMemory {
  key: string;
  done: number;
  time: number;
  speed: number;
}

export interface Tracked {
  memory: SpeedMemory | null;
  transfer: Transfer | null;
}

/** One "transfer" event: the shown transfer with its smoothed speed, and the new memory. */
export function trackTransfer(
  memory: SpeedMemory | null,
  payload: Omit<Transfer, 'speed'> | null,
  now: number,
): Tracked {
  if (!payload || payload.done >= payload.total) return { memory: null, transfer: null };
  const key = `${payload.pair}/${payload.rel}`;
  let speed = 0;
  if (memory && memory.key === key && now > memory.time) {
    const rate = ((payload.done - memory.done) * 1000) / (now - memory.time);
    speed = memory.speed !== 0 ? 0.7 * memory.speed + 0.3 * rate : rate;
  }
  return { memory: { key, done: payload.done, time: now, speed }, transfer: { ...payload, speed } };
}

// ---- Folder status lines ----

export type Tone = 'waiting' | 'syncing' | 'idle' | 'paused' | 'attention' | 'offline';

export interface PairView {
  tone: Tone;
  text: string;
  detail?: string;
  fraction?: number;
}

/** Which pair the asked one waits for, or null: the running pair heads the queue, then the waiting
 *  pairs after it and those before it, so the line reads as the order things will happen in. */
export function waitingFor(
  pairId: string,
  statusPairs: readonly PairStatus[],
  progress: Progress | null,
  now: number,
): string | null {
  const syncing = statusPairs.find((p) => p.state === 'syncing');
  const running = syncing ? syncing.id : progressShown(progress, now) ? progress.pair : null;
  const runningAt = running === null ? -1 : statusPairs.findIndex((p) => p.id === running);
  const waiting = (p: PairStatus) => p.state === 'waiting' && p.id !== running;
  let queue: string[];
  if (runningAt >= 0 && running !== pairId) {
    queue = [
      running as string,
      ...statusPairs.slice(runningAt + 1).filter(waiting).map((p) => p.id),
      ...statusPairs.slice(0, runningAt).filter(waiting).map((p) => p.id),
    ];
  } else {
    queue = statusPairs.filter(waiting).map((p) => p.id);
  }
  const at = queue.indexOf(pairId);
  return at > 0 ? queue[at - 1] : null;
}

export function pairStatusView(
  pair: Pick<PairConfig, 'id'>,
  snapshot: Pick<Snapshot, 'status' | 'pairs'> & Partial<Pick<Snapshot, 'startError'>>,
  progress: Progress | null,
  now: number,
): PairView {
  const status = snapshot.status;
  const row = status?.pairs.find((p) => p.id === pair.id);
  // An engine that couldn't start isn't starting: the status card says why.
  if (!status && snapshot.startError) return { tone: 'attention', text: 'Not syncing' };
  if (!status || !row) return { tone: 'waiting', text: 'Starting\u2026' };
  const own = progressShown(progress, now) && progress.pair === pair.id ? progress : null;
  const state = own && (row.state === 'waiting' || row.state === 'idle') ? 'syncing' : row.state;
  const detail = row.lastSync != null ? `synced ${timeAgo(row.lastSync, now)}` : undefined;
  switch (state) {
    case 'paused':
      return { tone: 'paused', text: 'Paused' };
    case 'attention':
      return { tone: 'attention', text: 'Needs attention' };
    case 'offline':
      return { tone: 'offline', text: 'Offline', detail };
    case 'syncing':
      return own
        ? { tone: 'syncing', text: progressShort(own), fraction: progressFraction(own) }
        : { tone: 'syncing', text: 'Syncing\u2026' };
    case 'waiting': {
      const ahead = waitingFor(pair.id, status.pairs, progress, now);
      const named = ahead === null ? undefined : snapshot.pairs.find((p) => p.id === ahead);
      return { tone: 'waiting', text: named ? `Waiting for ${baseName(named.localPath)}` : 'Waiting to sync' };
    }
    default:
      if (row.conflicts > 0) return { tone: 'attention', text: countOf(row.conflicts, 'conflict'), detail };
      if (row.problems > 0) return { tone: 'attention', text: `${countOf(row.problems, 'item')} can't sync`, detail };
      return { tone: 'idle', text: 'Up to date', detail };
  }
}
