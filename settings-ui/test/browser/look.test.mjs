// The accent palettes and the dark appearance, read back as computed colours.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { answer, clickButton, emit, fail, launch, open, waitForCall, waitForText } from './harness.mjs';
import { signedIn, signedOut } from './fixtures.mjs';

let session;
before(async () => (session = await launch()));
after(async () => session?.close());

const BLUE_600 = 'rgb(0, 119, 204)';
const PURPLE_600 = 'rgb(134, 84, 204)';
const GREEN_600 = 'rgb(38, 139, 51)';

/** Waits for the primary button's fill; colours fade over 150 ms, so this waits for the end. */
async function primaryFill(page, colour) {
  try {
    await page.waitForFunction((c) => getComputedStyle(document.querySelector('.btn-primary')).backgroundColor === c, { timeout: 5000 }, colour);
  } catch (error) {
    const now = await page.$eval('.btn-primary', (b) => getComputedStyle(b).backgroundColor);
    throw new Error(`the primary button stayed ${now}, not ${colour}`, { cause: error });
  }
}

describe('accent', () => {
  it('recolours at once, keeps the answer, and rolls back on failure', async () => {
    const available = { state: 'available', version: '0.12.0', notes: '' };
    const { page } = await open(session, { auto: { snapshot: { value: signedIn({ accent: null, update: available }) }, get_autostart: { value: false } } });
    await waitForText(page, 'Up to date');
    await clickButton(page, 'Settings');
    await waitForText(page, 'Accent colour');
    await primaryFill(page, BLUE_600);
    assert.equal(await page.$eval('[role=radio][aria-checked=true]', (el) => el.getAttribute('aria-label')), 'Blue');

    await clickButton(page, 'Purple');
    await waitForCall(page, 'set_accent');
    await primaryFill(page, PURPLE_600); // before any answer
    await answer(page, 'set_accent', signedIn({ accent: 'purple', update: available }));
    await page.waitForFunction(() => document.documentElement.dataset.accent === 'purple');

    await clickButton(page, 'Green');
    const [, green] = await waitForCall(page, 'set_accent', 2);
    assert.deepEqual(green.args, { accent: 'green' });
    await primaryFill(page, GREEN_600);
    await fail(page, 'set_accent', "can't save the settings: disk full");
    await waitForText(page, 'disk full', '[role=alert]');
    await primaryFill(page, PURPLE_600);
    assert.equal(await page.$eval('[role=radio][aria-checked=true]', (el) => el.getAttribute('aria-label')), 'Purple');

    await clickButton(page, 'Purple');
    assert.equal((await waitForCall(page, 'set_accent')).length, 2, 'the shown swatch sends nothing');
    await page.close();
  });

  it('ignores an unknown accent and the accent while signed out', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedIn({ accent: 'teal' }) } } });
    await waitForText(page, 'Up to date');
    await page.evaluate(() => {
      const b = document.createElement('button');
      b.className = 'btn btn-primary';
      document.body.append(b);
    });
    await primaryFill(page, BLUE_600);
    await emit(page, 'snapshot', signedIn({ accent: 'purple' }));
    await page.waitForFunction(() => document.documentElement.dataset.accent === 'purple');
    await emit(page, 'snapshot', signedOut({ accent: 'purple' }));
    await waitForText(page, 'Sign in to Vesk');
    await page.waitForFunction(() => document.documentElement.dataset.accent === 'blue');
    await page.close();
  });
});

describe('dark appearance', () => {
  it('follows the system without a reload', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedIn({ accent: 'purple' }) } } });
    await waitForText(page, 'Up to date');
    const colours = () => page.evaluate(() => ({
      body: getComputedStyle(document.body).backgroundColor,
      card: getComputedStyle(document.querySelector('.card')).backgroundColor,
      nav: getComputedStyle(document.querySelector('[aria-current=page]')).backgroundColor,
    }));
    // colours fade over 150 ms: wait for where they end
    const settle = async (check) => {
      let last;
      for (let i = 0; i < 200; i += 1) {
        last = await colours();
        if (check(last)) return last;
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(done)));
      }
      throw new Error(`colours stayed ${JSON.stringify(last)}`);
    };
    await settle((c) => c.nav === 'rgb(247, 244, 255)');
    assert.deepEqual(await colours(), { body: 'rgb(250, 250, 250)', card: 'rgb(255, 255, 255)', nav: 'rgb(247, 244, 255)' });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    // the selected entry: purple 500 (#9b6ae4) at 15 %
    const purple15 = /^color\(srgb 0\.6078\d* 0\.4156\d* 0\.8941\d* \/ 0\.15\)$|^rgba\(155, 106, 228, 0\.15\)$/;
    const dark = await settle((c) => c.body === 'rgb(9, 9, 11)' && purple15.test(c.nav));
    assert.equal(dark.card, 'rgb(24, 24, 27)');
    await page.close();
  });
});

describe('the logo element', () => {
  const build = (page, size) =>
    page.evaluate((s) => {
      const logo = document.createElement('vesk-logo');
      if (s !== null) logo.setAttribute('size', s);
      window.__settled = 0;
      logo.addEventListener('vesk-settled', () => (window.__settled += 1));
      document.body.append(logo);
      window.__logo = logo;
      const box = logo.getBoundingClientRect();
      return { width: box.width, height: box.height, role: logo.getAttribute('role'), label: logo.getAttribute('aria-label') };
    }, size);

  it('sizes itself and names itself for assistive technology', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedOut() } } });
    await waitForText(page, 'Sign in to Vesk');
    const logo = await build(page, 'abc');
    assert.deepEqual({ ...logo, width: Math.round(logo.width) }, { width: 99, height: 160, role: 'img', label: 'vesk' });
    assert.deepEqual((await build(page, '50')).height, 50);
    await page.close();
  });

  it('with reduced motion pulses instead of moving, and settles at once', async () => {
    const { page } = await open(session, { reducedMotion: true, auto: { snapshot: { value: signedOut() } } });
    await waitForText(page, 'Sign in to Vesk');
    await build(page, '100');
    const pulsing = await page.evaluate(() => {
      window.__logo.startLoading();
      const parts = [...window.__logo.shadowRoot.querySelectorAll('[part~=bubble]')];
      return {
        reduced: window.__logo.classList.contains('reduced'),
        animations: parts.map((p) => getComputedStyle(p).animationName),
        transforms: parts.map((p) => p.style.transform),
      };
    });
    assert.equal(pulsing.reduced, true);
    assert.deepEqual(pulsing.animations, ['vesk-pulse', 'vesk-pulse', 'none']);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const after = await page.evaluate(() => [...window.__logo.shadowRoot.querySelectorAll('[part~=bubble]')].map((p) => p.style.transform));
    assert.deepEqual(after, pulsing.transforms, 'nothing moves');
    assert.equal(await page.evaluate(() => (window.__logo.stopLoading(), window.__settled)), 1);
    await page.close();
  });

  it('sends nothing when stopped without having moved', async () => {
    const { page } = await open(session, { reducedMotion: false, auto: { snapshot: { value: signedOut() } } });
    await waitForText(page, 'Sign in to Vesk');
    await build(page, '100');
    await page.evaluate(() => window.__logo.stopLoading());
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal(await page.evaluate(() => window.__settled), 0);
    await page.close();
  });
});
