// Large text and small windows, and reduced motion: every control of every state can be brought
// into view at 200 % zoom in the default window and at the smallest window; the page follows the
// user's font size; with reduced motion only what shows progress still moves or fades.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { clickButton, emit, launch, open, waitForCall, waitForText } from './harness.mjs';
import { unreachable } from './access.mjs';
import { STATES } from './states.mjs';
import { NOW, signedIn, status } from './fixtures.mjs';

let session;
before(async () => (session = await launch()));
after(async () => session?.close());

// 200 % of the default 840 x 620 window leaves 420 x 310 CSS pixels; 640 x 480 is the smallest.
const SIZES = [
  ['200 % of 840 x 620', { width: 420, height: 310, deviceScaleFactor: 2 }],
  ['640 x 480', { width: 640, height: 480, deviceScaleFactor: 1 }],
];

describe('every control within reach', () => {
  for (const [name, enter] of STATES) {
    it(name, async () => {
      const page = await enter(session, false);
      for (const [size, viewport] of SIZES) {
        await page.setViewport(viewport);
        assert.deepEqual(await unreachable(page), [], size);
      }
      await page.close();
    });
  }
});

describe("the user's font size", () => {
  it('sizes the page, and collapses the sidebar when the text is large', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedIn() }, get_autostart: { value: false } } });
    await waitForText(page, 'Up to date');
    const measure = () => page.evaluate(() => ({
      text: getComputedStyle(document.body).fontSize,
      button: document.querySelector('.btn').getBoundingClientRect().height,
      sidebar: Math.round(document.querySelector('.sidebar').getBoundingClientRect().width),
      label: document.querySelector('.nav-label').getBoundingClientRect().width > 1,
    }));
    assert.deepEqual(await measure(), { text: '14px', button: 32, sidebar: 192, label: true });
    const cdp = await page.createCDPSession();
    await cdp.send('Page.setFontSizes', { fontSizes: { standard: 24 } });
    await page.waitForFunction(() => getComputedStyle(document.body).fontSize === '21px');
    const large = await measure();
    assert.deepEqual({ ...large, sidebar: large.sidebar < 100 }, { text: '21px', button: 48, sidebar: true, label: false });
    for (const label of ['Folders', 'Settings']) {
      await clickButton(page, label);
      await page.waitForFunction((l) => document.querySelector('main h1')?.innerText === l, {}, label);
      assert.deepEqual(await unreachable(page), [], label);
    }
    await page.close();
  });
});

describe('reduced motion', () => {
  // What animates, and what it is: a progress indicator (spinner, bar, the logo at work) or not;
  // whether its keyframes move anything; and every element that still fades or slides.
  const motion = (page) => page.evaluate(() => {
    const progress = (el) => el.closest('.spin, .bar-pulse, .bar-fill, [role=progressbar]') !== null || el.getRootNode().host?.localName === 'vesk-logo';
    const moving = ['transform', 'translate', 'rotate', 'scale', 'top', 'left', 'right', 'bottom', 'marginLeft', 'marginTop'];
    const label = (el) => `${el.localName}.${[...el.classList].join('.')}`;
    const animations = document.getAnimations().filter((a) => a.playState === 'running').map((a) => ({
      what: `${a.animationName ?? a.transitionProperty} on ${label(a.effect.target)}`,
      progress: progress(a.effect.target),
      moves: a.effect.getKeyframes().some((k) => moving.some((p) => p in k)),
    }));
    const fading = [...document.querySelectorAll('*')]
      .filter((el) => getComputedStyle(el).transitionDuration.split(',').some((d) => parseFloat(d) > 0) && !progress(el))
      .map(label);
    return { animations, fading: [...new Set(fading)] };
  });

  it('stops everything but progress, which only pulses', async () => {
    const working = signedIn({ status: status({ state: 'syncing' }), update: { state: 'downloading', version: '0.12.0', done: 1_000_000, total: null } });
    const { page } = await open(session, { reducedMotion: true, auto: { snapshot: { value: working } } });
    await waitForText(page, 'Downloading Vesk Sync 0.12.0…');
    await emit(page, 'progress', { pair: 'p-work', phase: 'syncing', done: 3, total: 10, uploads: 10, downloads: 0, bytesTotal: 0, bytesDone: 0, bytesMoving: 0, startedAt: NOW });
    await clickButton(page, 'Sync now');
    await waitForCall(page, 'sync_now');
    await page.waitForSelector('.btn .spin');

    const reduced = await motion(page);
    assert.deepEqual(reduced.fading, [], 'transitions left');
    assert.deepEqual(reduced.animations.filter((a) => !a.progress || a.moves), [], 'animations that are no progress, or move');
    assert.ok(reduced.animations.some((a) => /^pulse on svg.*spin/.test(a.what)), 'the busy button still says it works');
    assert.ok(reduced.animations.some((a) => /^pulse on div\.bar-fill\.bar-pulse/.test(a.what)), 'the download of unknown size still pulses');

    // without the setting, the spinner turns and the status dot pulses, as the page was designed
    await page.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'no-preference' }]);
    const full = await motion(page);
    assert.ok(full.animations.some((a) => /^spin on svg/.test(a.what) && a.moves), JSON.stringify(full.animations));
    assert.ok(full.animations.some((a) => /^pulse on span\.dot\.tone-syncing/.test(a.what)), JSON.stringify(full.animations));
    assert.ok(full.fading.length > 0);
    await page.close();
  });
});
