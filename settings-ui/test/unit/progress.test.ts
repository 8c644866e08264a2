import { describe, expect, it } from 'vitest';
import {
  noSamples, pairStatusView, progressFigures, progressFolder, progressFraction, progressShort, progressShown,
  progressTitle, trackTransfer, waitingFor,
} from '../../src/progress';
import type { PairConfig, PairStatus, Progress, Snapshot, Status } from '../../src/types';

const NOW = 1_800_000_000_000;
const MiB = 1024 * 1024;

function progress(over: Partial<Progress> = {}): Progress {
  return {
    pair: 'p1', phase: 'syncing', done: 0, total: 10, uploads: 10, downloads: 0,
    bytesTotal: 0, bytesDone: 0, bytesMoving: 0, startedAt: NOW, ...over,
  };
}

describe('progressShown', () => {
  it.each([
    ['absent', null, false],
    ['total 0, long ago', progress({ total: 0, startedAt: NOW - 60_000 }), false],
    ['total 3, 1 s old', progress({ total: 3, startedAt: NOW - 1000 }), false],
    ['total 3, exactly 1.5 s old', progress({ total: 3, startedAt: NOW - 1500 }), false],
    ['total 3, 1.501 s old', progress({ total: 3, startedAt: NOW - 1501 }), true],
    ['total 5, just started', progress({ total: 5 }), true],
  ])('%s', (_, p, shown) => expect(progressShown(p, NOW)).toBe(shown));
});

describe('progressFraction', () => {
  it.each([
    ['bytes when known', progress({ bytesTotal: 100, bytesDone: 20, bytesMoving: 5 }), 0.25],
    ['in-flight bytes past the total count the total', progress({ bytesTotal: 100, bytesDone: 90, bytesMoving: 30 }), 1],
    ['items without bytes', progress({ done: 3, total: 4 }), 0.75],
    ['folders ignore bytes', progress({ phase: 'folders', done: 1, total: 4, bytesTotal: 100, bytesDone: 100 }), 0.25],
    ['nothing to count', progress({ total: 0 }), 0],
  ])('%s', (_, p, fraction) => expect(progressFraction(p)).toBeCloseTo(fraction, 10));
});

describe('progressTitle and progressShort', () => {
  it.each([
    [progress({ phase: 'checking', done: 3, total: 1200 }), null, 'Checking files: 3 of 1,200', 'Checking 3 of 1,200'],
    [progress({ phase: 'folders', done: 2, total: 7 }), 'Photos', 'Creating folders in Photos: 2 of 7', 'Creating folders 2 of 7'],
    [progress({ done: 3, total: 10, uploads: 10 }), 'Photos', 'Uploading 3 of 10 files in Photos', 'Uploading 3 of 10'],
    [progress({ done: 0, total: 1, uploads: 1 }), null, 'Uploading 0 of 1 file', 'Uploading 0 of 1'],
    [progress({ done: 4, total: 4, uploads: 0, downloads: 4 }), null, 'Downloading 4 of 4 files', 'Downloading 4 of 4'],
    [progress({ done: 1, total: 3, uploads: 2, downloads: 1 }), null, 'Syncing 1 of 3 changes', 'Syncing 1 of 3'],
    [progress({ done: 0, total: 1, uploads: 0, downloads: 0 }), null, 'Syncing 0 of 1 change', 'Syncing 0 of 1'],
    [progress({ done: 12, total: 10, uploads: 10 }), null, 'Uploading 10 of 10 files', 'Uploading 10 of 10'],
  ])('%j', (p, folder, title, short) => {
    expect(progressTitle(p, folder)).toBe(title);
    expect(progressShort(p)).toBe(short);
  });

  it('names the folder only with two or more pairs', () => {
    const pair = (id: string, localPath: string) => ({ id, localPath, remotePath: '/x', mode: 'two-way', paused: false }) as PairConfig;
    expect(progressFolder(progress(), [pair('p1', '/home/me/Photos')])).toBeNull();
    expect(progressFolder(progress(), [pair('p1', '/home/me/Photos'), pair('p2', '/home/me/Work')])).toBe('Photos');
  });
});

describe('the progress card rate and estimate', () => {
  it('shows no rate and no estimate during the first 3 s', () => {
    const f = progressFigures(progress({ done: 2, total: 4, bytesTotal: 4 * MiB, bytesDone: 2 * MiB, startedAt: NOW - 2900 }), NOW, noSamples);
    expect(f.trusted).toBe(false);
    expect(f.left).toBeNull();
    expect(f.parts).toEqual(['2.0 MB of 4.0 MB']);
  });

  it('shows no rate while nothing is done yet', () => {
    const f = progressFigures(progress({ total: 4, bytesTotal: 4 * MiB, startedAt: NOW - 30_000 }), NOW, noSamples);
    expect(f.trusted).toBe(false);
    expect(f.detail).toBe('0 B of 4.0 MB');
  });

  it('estimates from a sample window of 10 s', () => {
    const started = NOW - 20_000;
    const samples = { run: started, list: [{ at: NOW - 10_000, work: 0 }] };
    const f = progressFigures(progress({ done: 2, total: 4, bytesTotal: 4 * MiB, bytesDone: 2 * MiB, startedAt: started }), NOW, samples);
    expect(f.work).toBe(3 * MiB);
    expect(f.totalWork).toBe(6 * MiB);
    expect(f.workRate).toBeCloseTo(0.3 * MiB, 6);
    expect(f.left).toBeCloseTo(10, 6);
    expect(f.parts).toEqual(['2.0 MB of 4.0 MB', '0.1 files/s', '102 KB/s', 'less than a minute left']);
    expect(f.samples.list).toHaveLength(2);
  });

  it('uses the average since the start while the window is short', () => {
    const started = NOW - 4000;
    const f = progressFigures(progress({ done: 4, total: 8, uploads: 8, startedAt: started }), NOW, noSamples);
    expect(f.workRate).toBeCloseTo((4 * 524_288) / 4, 6);
    expect(f.left).toBeCloseTo(4, 6);
    expect(f.parts).toEqual(['1.0 files/s', 'less than a minute left']);
  });

  it('in the phase "folders" ignores bytes and says what follows', () => {
    const f = progressFigures(progress({ phase: 'folders', done: 5, total: 10, bytesTotal: 3 * MiB, bytesDone: MiB, startedAt: NOW - 5000 }), NOW, noSamples);
    expect(f.bytes).toBe(0);
    expect(f.fraction).toBe(0.5);
    expect(f.parts).toEqual(['1.0 folders/s', 'less than a minute left for the folders', 'then 3.0 MB of files']);
    expect(f.detail).toBe(`Making the folders first, then the files go in. ${f.parts.join(' · ')}`);
  });

  it('explains the checking phase and says "Starting…" with nothing to say', () => {
    expect(progressFigures(progress({ phase: 'checking', total: 9 }), NOW, noSamples).detail).toBe("Comparing this computer's files with Vesk. ");
    expect(progressFigures(progress({ total: 9 }), NOW, noSamples).detail).toBe('Starting…');
  });

  it('keeps about a minute of samples, one a second, and starts again for a new run', () => {
    const started = NOW - 200_000;
    const p = progress({ done: 1, total: 10, startedAt: started });
    let s = noSamples;
    for (let t = 0; t <= 70_000; t += 500) s = progressFigures(p, NOW + t, s).samples;
    expect(s.list.length).toBeGreaterThanOrEqual(2);
    expect(s.list.every((x, i) => i === 0 || x.at - s.list[i - 1].at >= 1000)).toBe(true);
    expect(NOW + 70_000 - s.list[0].at).toBeLessThanOrEqual(60_000);
    const fresh = progressFigures(progress({ startedAt: NOW + 70_000 }), NOW + 70_500, s).samples;
    expect(fresh.list).toEqual([{ at: NOW + 70_500, work: 0 }]);
  });
});

describe('the transfer tracker speed', () => {
  const t = (done: number, rel = 'a.bin', total = 10 * MiB) => ({ pair: 'p1', rel, upload: true, done, total });

  it('smooths the rate of one file and starts again for another', () => {
    let r = trackTransfer(null, t(0), 1000);
    expect(r.transfer?.speed).toBe(0);
    r = trackTransfer(r.memory, t(MiB), 1500);
    expect(r.transfer?.speed).toBe(2 * MiB);
    r = trackTransfer(r.memory, t(2 * MiB), 2000);
    expect(r.transfer?.speed).toBeCloseTo(0.7 * 2 * MiB + 0.3 * 2 * MiB, 6);
    r = trackTransfer(r.memory, t(MiB, 'b.bin'), 2500);
    expect(r.transfer?.speed).toBe(0);
  });

  it.each([
    ['null', null],
    ['total 0', t(0, 'a', 0)],
    ['done reached total', t(5, 'a', 5)],
  ])('%s shows nothing and forgets', (_, payload) => {
    const first = trackTransfer(null, t(0), 1000);
    const r = trackTransfer(first.memory, payload, 1500);
    expect(r).toEqual({ memory: null, transfer: null });
  });

  it('gives speed 0 when the clock did not move on', () => {
    const first = trackTransfer(null, t(0), 1000);
    expect(trackTransfer(first.memory, t(MiB), 1000).transfer?.speed).toBe(0);
  });
});

function row(id: string, state: string, over: Partial<PairStatus> = {}): PairStatus {
  return { id, localPath: `/home/me/${id}`, remotePath: `/${id}`, state, hold: null, lastSync: null, conflicts: 0, problems: 0, ...over };
}

describe('waitingFor', () => {
  it.each([
    ['A running: B waits for A', [row('A', 'syncing'), row('B', 'waiting'), row('C', 'waiting')], 'B', 'A'],
    ['A running: C waits for B', [row('A', 'syncing'), row('B', 'waiting'), row('C', 'waiting')], 'C', 'B'],
    ['none running: B waits for nothing', [row('A', 'idle'), row('B', 'waiting'), row('C', 'waiting')], 'B', null],
    ['none running: C waits for B', [row('A', 'idle'), row('B', 'waiting'), row('C', 'waiting')], 'C', 'B'],
    ['C running: A waits for C', [row('A', 'waiting'), row('B', 'waiting'), row('C', 'syncing')], 'A', 'C'],
    ['C running: B waits for A', [row('A', 'waiting'), row('B', 'waiting'), row('C', 'syncing')], 'B', 'A'],
    ['the running pair waits for nothing', [row('A', 'syncing'), row('B', 'waiting')], 'A', null],
    ['an idle pair is not in the queue', [row('A', 'syncing'), row('B', 'idle')], 'B', null],
  ])('%s', (_, pairs, asked, answer) => expect(waitingFor(asked, pairs, null, NOW)).toBe(answer));

  it('takes the running pair from a shown progress when no row says syncing', () => {
    const pairs = [row('A', 'waiting'), row('B', 'waiting')];
    expect(waitingFor('A', pairs, progress({ pair: 'B', total: 5 }), NOW)).toBe('B');
    expect(waitingFor('B', pairs, progress({ pair: 'B', total: 5 }), NOW)).toBeNull();
    // a progress not shown yet runs nothing
    expect(waitingFor('B', pairs, progress({ pair: 'A', total: 2 }), NOW)).toBe('A');
  });
});

describe('pairStatusView', () => {
  const pairs: PairConfig[] = ['A', 'B', 'C'].map((id) => ({ id, localPath: `/home/me/${id}`, remotePath: `/${id}`, mode: 'two-way', paused: false }));
  const snap = (rows: PairStatus[] | null): Pick<Snapshot, 'status' | 'pairs'> => ({
    pairs,
    status: rows === null ? null : ({ state: 'idle', detail: '', signedOut: false, lastSync: null, pairs: rows, conflicts: [], problems: [], activity: [] } as Status),
  });
  const synced = NOW - 5 * 60_000;

  it.each([
    ['no status', null, 'A', null, { tone: 'waiting', text: 'Starting…' }],
    ['no row', [row('B', 'idle')], 'A', null, { tone: 'waiting', text: 'Starting…' }],
    ['paused', [row('A', 'paused', { lastSync: synced })], 'A', null, { tone: 'paused', text: 'Paused' }],
    ['attention', [row('A', 'attention')], 'A', null, { tone: 'attention', text: 'Needs attention' }],
    ['offline keeps the detail', [row('A', 'offline', { lastSync: synced })], 'A', null, { tone: 'offline', text: 'Offline', detail: 'synced 5 min ago' }],
    ['syncing without own progress', [row('A', 'syncing')], 'A', null, { tone: 'syncing', text: 'Syncing…' }],
    ['idle with its own shown progress syncs', [row('A', 'idle')], 'A', progress({ pair: 'A', done: 5, total: 10 }), { tone: 'syncing', text: 'Uploading 5 of 10', fraction: 0.5 }],
    ['a progress not yet shown changes nothing', [row('A', 'idle')], 'A', progress({ pair: 'A', done: 1, total: 2 }), { tone: 'idle', text: 'Up to date' }],
    ['waiting for a named pair', [row('A', 'syncing'), row('B', 'waiting')], 'B', null, { tone: 'waiting', text: 'Waiting for A' }],
    ['waiting for a pair no longer configured', [row('X', 'syncing'), row('B', 'waiting')], 'B', null, { tone: 'waiting', text: 'Waiting to sync' }],
    ['waiting for nothing', [row('B', 'waiting')], 'B', null, { tone: 'waiting', text: 'Waiting to sync' }],
    ['conflicts before problems', [row('A', 'idle', { conflicts: 2, problems: 1, lastSync: synced })], 'A', null, { tone: 'attention', text: '2 conflicts', detail: 'synced 5 min ago' }],
    ['problems', [row('A', 'idle', { problems: 1 })], 'A', null, { tone: 'attention', text: "1 item can't sync" }],
    ['up to date', [row('A', 'idle', { lastSync: synced })], 'A', null, { tone: 'idle', text: 'Up to date', detail: 'synced 5 min ago' }],
  ])('%s', (_, rows, id, p, view) => expect(pairStatusView({ id }, snap(rows as PairStatus[] | null), p, NOW)).toEqual(view));
});
