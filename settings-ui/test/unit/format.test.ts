import { describe, expect, it } from 'vitest';
import { baseName, countOf, formatCount, formatDuration, formatSize, serverPathLabel, sortPairs, timeAgo } from '../../src/format';

const NOW = Date.UTC(2026, 2, 14, 12, 0, 0);
const S = 1000;

describe('baseName', () => {
  it.each([
    ['/Users/me/Photos/', 'Photos'],
    ['C:\\Users\\me', 'me'],
    ['/', '/'],
    ['', ''],
    ['notes.txt', 'notes.txt'],
    ['Reports/2024/q1.xlsx', 'q1.xlsx'],
    ['//server//share//', 'share'],
  ])('%j gives %j', (path, name) => expect(baseName(path)).toBe(name));
});

describe('serverPathLabel', () => {
  it.each([
    ['/Documents/Work', 'Computer › Documents › Work'],
    ['/', 'Computer'],
    ['', 'Computer'],
    ['Photos//2024/', 'Computer › Photos › 2024'],
  ])('%j gives %j', (path, label) => expect(serverPathLabel(path)).toBe(label));
});

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [733.4, '733 B'],
    [1023, '1023 B'],
    [1023.6, '1024 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10_239, '10.0 KB'],
    [10_240, '10 KB'],
    [1_048_576, '1.0 MB'],
    [5.5 * 1024 ** 3, '5.5 GB'],
    [1024 ** 4, '1.0 TB'],
    [1024 ** 4 * 2048, '2048 TB'],
  ])('%d bytes give %j', (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe('timeAgo with a fixed clock', () => {
  it.each([
    [-30 * S, 'just now'], // in the future
    [0, 'just now'],
    [44 * S, 'just now'],
    [44.4 * S, 'just now'],
    [44.5 * S, '1 min ago'], // 44.5 s rounds to 45
    [45 * S, '1 min ago'],
    [89 * S, '1 min ago'],
    [90 * S, '2 min ago'],
    [(59 * 60 + 29) * S, '59 min ago'],
    [(59 * 60 + 30) * S, '1 h ago'],
    [90 * 60 * S, '2 h ago'],
    [(23 * 3600 + 29 * 60 + 29) * S, '23 h ago'],
  ])('%d ms ago gives %j', (age, text) => expect(timeAgo(NOW - age, NOW)).toBe(text));

  it('gives the date from 23 h 29 min 30 s on', () => {
    const at = NOW - (23 * 3600 + 29 * 60 + 30) * S;
    const text = timeAgo(at, NOW);
    expect(text).toBe(new Date(at).toLocaleDateString(undefined, { month: 'short', day: 'numeric' }));
    expect(text).not.toMatch(/ago/);
  });
});

describe('formatCount', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1234567, '1,234,567'],
  ])('%d gives %j', (n, text) => expect(formatCount(n)).toBe(text));
});

describe('formatDuration', () => {
  it.each([
    [Number.NaN, ''],
    [Number.POSITIVE_INFINITY, ''],
    [-1, ''],
    [0, 'less than a minute'],
    [59.9, 'less than a minute'],
    [60, 'about 1 min'],
    [89, 'about 1 min'],
    [3_569, 'about 59 min'],
    [3_570, 'about 1 h'], // 59.5 minutes round to 60
    [3_599, 'about 1 h'],
    [5_400, 'about 1 h 30 min'],
    [7_200, 'about 2 h'],
  ])('%d s give %j', (s, text) => expect(formatDuration(s)).toBe(text));
});

describe('countOf', () => {
  it.each([
    [1, 'file', undefined, '1 file'],
    [0, 'file', undefined, '0 files'],
    [3, 'conflict', undefined, '3 conflicts'],
    [2, 'child', 'children', '2 children'],
    [1234, 'item', undefined, `${(1234).toLocaleString()} items`],
  ])('%d %s', (n, noun, plural, text) => expect(countOf(n, noun, plural)).toBe(text));
});

describe('sortPairs', () => {
  const pairs = (...names: string[]) => names.map((name, i) => ({ id: String(i), localPath: `/home/me/${name}` }));
  const names = (list: { localPath: string }[]) => list.map((p) => p.localPath.split('/').pop());

  it('orders by name with numbers by value and case ignored', () => {
    expect(names(sortPairs(pairs('b', 'A', 'a10', 'a2')))).toEqual(['A', 'a2', 'a10', 'b']);
    expect(names(sortPairs(pairs('Photos 10', 'Photos 2')))).toEqual(['Photos 2', 'Photos 10']);
  });

  it('keeps the order of names that compare equal, and leaves the input alone', () => {
    const input = pairs('archive', 'Archive', 'Ärchive');
    const sorted = sortPairs(input);
    expect(sorted.map((p) => p.id)).toEqual(['0', '1', '2']);
    expect(sorted).not.toBe(input);
  });
});
