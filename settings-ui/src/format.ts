// How every page writes sizes, counts, times, durations, folder names and server paths.
// Pure: plain values in, text out.

import type { PairConfig } from './types';

/** The last component of a local or server path; the path itself when it has none ("/"). */
export function baseName(path: string): string {
  const parts = path.split(/[/\\]+/).filter((part) => part !== '');
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

/** A server path as the user sees it: under "Computer", the top of the sync space. */
export function serverPathLabel(path: string): string {
  return ['Computer', ...path.split('/').filter((part) => part !== '')].join(' \u203a ');
}

const SIZE_UNITS = ['KB', 'MB', 'GB', 'TB'];

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const amount = value < 10 ? value.toFixed(1) : String(Math.round(value));
  return `${amount} ${SIZE_UNITS[unit]}`;
}

export function timeAgo(time: number, now: number = Date.now()): string {
  const seconds = Math.max(0, Math.round((now - time) / 1000));
  if (seconds < 45) return 'just now';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours} h ago`;
  return new Date(time).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

export function formatCount(count: number): string {
  return count.toLocaleString('en-US');
}

/** A duration in words; empty when there is nothing sensible to say (an estimate that failed). */
export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '';
  if (seconds < 60) return 'less than a minute';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `about ${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `about ${hours} h` : `about ${hours} h ${rest} min`;
}

export function countOf(count: number, noun: string, plural: string = `${noun}s`): string {
  return `${count.toLocaleString()} ${count === 1 ? noun : plural}`;
}

const pairCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/** Folders by name as a person sorts them: Photos 2 before Photos 10, case and accents ignored. */
export function sortPairs<T extends Pick<PairConfig, 'localPath'>>(pairs: readonly T[]): T[] {
  // Array.prototype.sort is stable, so equal names keep their order.
  return [...pairs].sort((a, b) => pairCollator.compare(baseName(a.localPath), baseName(b.localPath)));
}

/** The server address without its scheme, as the page shows it. */
export function addressLabel(serverUrl: string): string {
  return serverUrl.replace(/^https?:\/\//i, '');
}
