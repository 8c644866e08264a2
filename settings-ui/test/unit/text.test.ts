import { describe, expect, it } from 'vitest';
import { errorText, splitNotes, updatePercent } from '../../src/text';

describe('errorText', () => {
  it.each([
    ['Wrong username or password', 'Wrong username or password'],
    [new Error('not signed in'), 'not signed in'],
    [{ message: 'from a reply' }, 'from a reply'],
    [42, '42'],
    [null, 'null'],
  ])('%j gives %j', (error, text) => expect(errorText(error)).toBe(text));
});

describe('updatePercent', () => {
  it.each([
    [0, null, null],
    [10, 0, null],
    [50, 100, 50],
    [1, 3, 33],
    [2, 3, 67],
    [120, 100, 100],
  ])('%d of %j gives %j', (done, total, pct) => expect(updatePercent(done, total)).toBe(pct));
});

describe('release notes split', () => {
  it.each([
    ["What's new:\nFaster uploads.\nhttps://vesk.example/notes/0.12", 'https://vesk.example/notes/0.12', 'Faster uploads.'],
    ['Fixes a crash.', null, 'Fixes a crash.'],
    ["  Bug fixes\nWhat's new:   \nMore at http://a.example/x and https://b.example/y", 'http://a.example/x', "Bug fixes\nMore at  and https://b.example/y"],
    ["What's new: lots\nx", null, "What's new: lots\nx"],
    ["What's new:\r\nOne line", null, 'One line'],
    ['', null, ''],
  ])('%j', (notes, url, text) => expect(splitNotes(notes)).toEqual({ url, text }));
});
