// The page's connection to the application: loader, sign-in and frame; snapshots from events and
// answers; the tray's "navigate"; the page-wide guards; what scrolls.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { answer, clickButton, emit, launch, open, waitForCall, waitForText } from './harness.mjs';
import { signedIn, signedOut } from './fixtures.mjs';

let session;
before(async () => (session = await launch()));
after(async () => session?.close());

describe('start-up', () => {
  it('shows the loader, then the sign-in page, then the frame', async () => {
    const { page, errors } = await open(session, { auto: { get_autostart: { value: false } } });
    await waitForCall(page, 'snapshot');
    assert.ok(await page.$('.loader-page'), 'the loader shows while no snapshot is there');
    await answer(page, 'snapshot', signedOut());
    await waitForText(page, 'Sign in to Vesk');
    await emit(page, 'snapshot', signedIn());
    await waitForText(page, 'Up to date');
    assert.equal(await page.$eval('[aria-current="page"]', (el) => el.innerText.trim()), 'Overview');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('shows a snapshot event that beats the first answer, then the answer', async () => {
    const { page } = await open(session);
    await waitForCall(page, 'snapshot');
    await emit(page, 'snapshot', signedIn({ username: 'from-event' }));
    await waitForText(page, 'from-event');
    await answer(page, 'snapshot', signedIn({ username: 'from-answer' }));
    await waitForText(page, 'from-answer');
    assert.ok(!(await page.evaluate(() => document.body.innerText.includes('from-event'))));
    await page.close();
  });

  it('keeps the loader when the first call fails, until an event comes', async () => {
    const { page } = await open(session, { auto: { snapshot: { error: 'not ready' } } });
    await waitForCall(page, 'snapshot');
    assert.ok(await page.$('.loader-page'));
    await emit(page, 'snapshot', signedOut());
    await waitForText(page, 'Sign in to Vesk');
    await page.close();
  });

  it('replaces the state with an answer that has "signedIn" and ignores a null answer', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedIn() }, sync_now: { value: null } } });
    await waitForText(page, 'Up to date');
    await clickButton(page, 'Sync now');
    await waitForCall(page, 'sync_now');
    assert.ok(await page.evaluate(() => document.body.innerText.includes('Up to date')), 'a null answer changes nothing');
    await clickButton(page, 'Pause');
    const [pause] = await waitForCall(page, 'set_paused');
    assert.deepEqual(pause.args, { paused: true });
    await answer(page, 'set_paused', signedIn({ paused: true, status: { ...signedIn().status, state: 'paused' } }));
    await waitForText(page, 'Resume');
    await waitForText(page, 'Paused');
    await page.close();
  });

  it('goes to the page the tray asks for, and a sign-out starts again on the Overview', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedIn() }, get_autostart: { value: true } } });
    await waitForText(page, 'Up to date');
    await emit(page, 'navigate', 'settings');
    await waitForText(page, 'Start Vesk Sync when you sign in');
    assert.equal(await page.$eval('[aria-current="page"]', (el) => el.innerText.trim()), 'Settings');
    await emit(page, 'navigate', 'nowhere');
    await page.waitForFunction(() => document.querySelector('.column')?.childElementCount === 0);
    await emit(page, 'transfer', { pair: 'p-work', rel: 'big.iso', upload: true, done: 10, total: 100 });
    await emit(page, 'snapshot', signedOut());
    await waitForText(page, 'Sign in to Vesk');
    await emit(page, 'snapshot', signedIn());
    await waitForText(page, 'Up to date');
    assert.equal(await page.$eval('[aria-current="page"]', (el) => el.innerText.trim()), 'Overview');
    assert.equal(await page.$('[data-test="transfer-card"]'), null, 'no transfer left over');
    await page.close();
  });

  it('hides the progress while the status is null', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedIn() } } });
    await waitForText(page, 'Up to date');
    const progress = { pair: 'p-work', phase: 'syncing', done: 3, total: 10, uploads: 10, downloads: 0, bytesTotal: 0, bytesDone: 0, bytesMoving: 0, startedAt: Date.now() };
    await emit(page, 'progress', progress);
    await waitForText(page, 'Uploading 3 of 10 files in Work');
    await emit(page, 'snapshot', signedIn({ status: null }));
    await waitForText(page, 'Connecting to Vesk…');
    assert.equal(await page.$('[data-test="progress-card"]'), null);
    await page.close();
  });
});

describe('page-wide guards', () => {
  it('suppresses the context menu outside fields and selections, and the browser keys', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedOut() } } });
    await waitForText(page, 'Sign in to Vesk');
    const outcome = await page.evaluate(() => {
      const menu = (target) => {
        const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        target.dispatchEvent(event);
        return event.defaultPrevented;
      };
      const key = (target, init) => {
        const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
        target.dispatchEvent(event);
        return event.defaultPrevented;
      };
      const heading = document.querySelector('h1');
      const field = document.querySelector('#server');
      const plain = { heading: menu(heading), field: menu(field) };
      heading.classList.add('selectable'); // only such text can be selected
      window.getSelection().selectAllChildren(heading);
      const selected = menu(heading);
      window.getSelection().removeAllRanges();
      return {
        ...plain,
        selected,
        ctrlF: key(field, { key: 'f', ctrlKey: true }),
        metaF: key(document.body, { key: 'F', metaKey: true }),
        ctrlR: key(document.body, { key: 'r', ctrlKey: true }),
        f5: key(document.body, { key: 'F5' }),
        altLeft: key(document.body, { key: 'ArrowLeft', altKey: true }),
        typing: key(field, { key: 'f' }),
        ctrlA: key(field, { key: 'a', ctrlKey: true }),
      };
    });
    assert.deepEqual(outcome, {
      heading: true, field: false, selected: false,
      ctrlF: true, metaF: true, ctrlR: true, f5: true, altLeft: true, typing: false, ctrlA: false,
    });
    await page.close();
  });

  it('lets only selectable text be selected by dragging', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedIn() }, get_autostart: { value: false } } });
    await waitForText(page, 'Up to date');
    await clickButton(page, 'Settings');
    await waitForText(page, 'Settings and logs');
    const drag = async (selector) => {
      const box = await (await page.$(selector)).boundingBox();
      await page.mouse.click(1, 1);
      await page.mouse.move(box.x + 1, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width - 1, box.y + box.height / 2, { steps: 5 });
      await page.mouse.up();
      return page.evaluate(() => window.getSelection().toString());
    };
    assert.equal(await drag('.section-title'), '');
    assert.match(await drag('.setting-row .selectable'), /drive\.example\.org/);
    await page.close();
  });

  it('never scrolls the page itself; the main area scrolls', async () => {
    const many = Array.from({ length: 30 }, (_, i) => ({ id: `p${i}`, localPath: `/home/me/Folder ${i}`, remotePath: `/Folder ${i}`, mode: 'two-way', paused: false }));
    const { page } = await open(session, { height: 480, width: 640, auto: { snapshot: { value: signedIn({ pairs: many }) } } });
    await waitForText(page, 'Folder 29');
    const scroll = await page.evaluate(() => {
      window.scrollTo(0, 500);
      document.documentElement.scrollTop = 500;
      document.body.scrollTop = 500;
      const main = document.querySelector('main');
      main.scrollTop = 500;
      return {
        page: window.scrollY + document.documentElement.scrollTop + document.body.scrollTop,
        main: main.scrollTop,
        mainSideways: main.scrollWidth > main.clientWidth,
      };
    });
    assert.deepEqual(scroll, { page: 0, main: 500, mainSideways: false });
    await page.close();
  });
});

