// The page with the keyboard alone: every step is a key press, and after each one the focus must
// be on something (never the body) and show a visible ring.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { answer, calls, fail, launch, open, waitForCall, waitForText } from './harness.mjs';
import { focusState } from './access.mjs';
import { CONFLICTS, PAIRS, signedIn, signedOut, status } from './fixtures.mjs';
import { SERVER_FOLDERS } from './states.mjs';

let session;
before(async () => (session = await launch()));
after(async () => session?.close());

const settle = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

/** The focused element, described; fails when it is the body or shows no ring. */
async function focused(page, step) {
  await settle(page);
  const state = await focusState(page);
  assert.ok(!state.lost, `${step}: the focus fell to the body`);
  assert.ok(state.shown, `${step}: the focus on ${state.what} can't be seen`);
  return state.what;
}

async function expectFocus(page, pattern, step) {
  const what = await focused(page, step);
  assert.match(what, pattern, step);
}

async function press(page, key, step = key) {
  if (key.startsWith('Shift+')) {
    await page.keyboard.down('Shift');
    await page.keyboard.press(key.slice(6));
    await page.keyboard.up('Shift');
  } else {
    await page.keyboard.press(key);
  }
  return focused(page, step);
}

/** Tab (or Shift+Tab) until the focused element matches; each stop is checked on the way. */
async function tabTo(page, pattern, back = false) {
  const seen = [];
  for (let i = 0; i < 40; i += 1) {
    const what = await press(page, back ? 'Shift+Tab' : 'Tab', `Tab towards ${pattern}`);
    if (pattern.test(what)) return seen.length + 1;
    seen.push(what);
  }
  assert.fail(`no Tab stop matched ${pattern}; passed ${seen.join(', ')}`);
}

const WITH_CONFLICTS = (over = {}) => signedIn({ status: status({ conflicts: CONFLICTS }), ...over });

/** Goes to a page through the sidebar: back to its entry, then Enter; the focus goes to the
 *  page's heading. */
async function goTo(page, label, heading = new RegExp(`^h1 "${label}"`)) {
  await tabTo(page, new RegExp(`^button "${label}`), true);
  await press(page, 'Enter', `open ${label}`);
  await expectFocus(page, heading, `${label}'s heading`);
}

describe('with the keyboard alone', () => {
  it('signs in with a code, pauses and resumes, and walks every page', async () => {
    const { page } = await open(session, { auto: {
      snapshot: { value: signedOut({ serverUrl: 'https://drive.example.org', username: 'marta' }) },
      get_autostart: { value: false },
      open_local: { value: null },
      open_web: { value: null },
    } });
    await waitForText(page, 'Sign in to Vesk');
    await expectFocus(page, /^input "password"/, 'the sign-in page opens');
    await page.keyboard.type('correct horse');
    await press(page, 'Enter', 'submit');
    await fail(page, 'sign_in', 'two_factor_required: Enter the code from your authenticator app');
    await page.waitForSelector('#code');
    await expectFocus(page, /^input "code"/, 'the code step');
    await page.keyboard.type('123456');
    await press(page, 'Enter', 'submit the code');
    await answer(page, 'sign_in', WITH_CONFLICTS());
    await waitForText(page, 'Up to date');
    await expectFocus(page, /^h1 "Up to date"/, 'signed in');

    // the status is announced, and Pause keeps the focus while it runs and after
    assert.equal(await page.$eval('[data-test=status-card] h1', (h) => h.closest('[role=status]') !== null), true);
    await tabTo(page, /^button "Pause syncing"/);
    await press(page, 'Enter', 'pause');
    await waitForCall(page, 'set_paused');
    await expectFocus(page, /^button "Pause syncing"/, 'while pausing');
    await answer(page, 'set_paused', WITH_CONFLICTS({ paused: true, status: status({ state: 'paused', conflicts: CONFLICTS }) }));
    await waitForText(page, 'Resume');
    await expectFocus(page, /^button "Resume syncing"/, 'paused');
    await press(page, 'Enter', 'resume');
    await answer(page, 'set_paused', WITH_CONFLICTS());
    await expectFocus(page, /^button "Pause syncing"/, 'resumed');

    // the skip link is the first stop of the frame and leads to the page's heading
    const back = await tabTo(page, /^a "Skip to content"/, true);
    assert.equal(back, 6, 'the five pages, then the skip link');
    await press(page, 'Enter', 'skip');
    await expectFocus(page, /^h1 "Up to date"/, 'skipped to the content');

    // the conflicts banner's "Details" leads to the Conflicts page, where each link says its file
    await tabTo(page, /^button "Details of the 3 conflicts"/);
    await press(page, 'Enter', 'details');
    await expectFocus(page, /^h1 "Conflicts"/, 'the conflicts page');
    await press(page, 'Tab');
    await expectFocus(page, /^button "Resolve in Vesk"/, 'first stop of the conflicts page');
    await press(page, 'Enter', 'resolve');
    assert.deepEqual((await waitForCall(page, 'open_web'))[0].args, { route: '/conflicts' });
    await tabTo(page, /^button "Show in folder: notes\.txt"/);
    await press(page, 'Enter', 'show notes.txt');
    assert.deepEqual((await waitForCall(page, 'open_local'))[0].args, { pair: 'p-work', rel: 'notes.txt' });

    await goTo(page, 'Activity');
    await goTo(page, 'Settings');
    await goTo(page, 'Overview', /^h1 "Up to date"/);
    await goTo(page, 'Folders');
    assert.deepEqual(await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'sign_in').length), 2);
    await page.close();
  });

  it('adds a folder through the form and the server-folder browser', async () => {
    const fresh = signedIn({ pairs: [], status: status({ pairs: [] }) });
    const { page } = await open(session, { auto: { snapshot: { value: fresh }, list_remote: { value: SERVER_FOLDERS } } });
    await waitForText(page, 'Ready to sync');
    // a window that just opened: the first Tab reaches the skip link
    await press(page, 'Tab');
    await expectFocus(page, /^a "Skip to content"/, 'the first Tab');
    await tabTo(page, /^button "Add a folder"/);
    await press(page, 'Enter', 'add a folder');
    await waitForText(page, 'Already in Vesk');
    await expectFocus(page, /^h2 "Add a folder"/, 'the form opens');

    // a radio group is one Tab stop; the arrow keys move the choice
    await press(page, 'Tab');
    await expectFocus(page, /^button\[radio\] "Documents/, 'the first server folder');
    await press(page, 'ArrowRight');
    await expectFocus(page, /^button\[radio\] "Photos/, 'the next server folder');
    assert.equal(await page.$eval('.suggestion[aria-checked=true]', (el) => el.innerText.split('\n')[0]), 'Photos');
    await page.waitForFunction(() => document.querySelector('#local-folder').value === '/home/me/Photos');
    await press(page, 'Tab');
    await expectFocus(page, /^input "local-folder"/, 'one Tab leaves the group');

    // the browser takes the focus, keeps it, and gives it back
    await tabTo(page, /^button "Browse the folders in Vesk"/);
    await press(page, 'Enter', 'browse');
    await waitForText(page, 'Choose a folder in Vesk');
    await expectFocus(page, /^h2 "Choose a folder in Vesk"/, 'the browser opens');
    const stops = await page.$$eval('dialog button:not(:disabled)', (bs) => bs.length);
    for (let i = 0; i < stops + 2; i += 1) {
      const what = await press(page, 'Tab', `Tab ${i + 1} in the browser`);
      assert.ok(await page.evaluate(() => document.querySelector('dialog').contains(document.activeElement)), `Tab ${i + 1} left the browser for ${what}`);
    }
    for (let i = 0; i < stops + 2; i += 1) {
      await press(page, 'Shift+Tab', `Shift+Tab ${i + 1} in the browser`);
      assert.ok(await page.evaluate(() => document.querySelector('dialog').contains(document.activeElement)), `Shift+Tab ${i + 1} left the browser`);
    }
    await press(page, 'Escape', 'Escape closes the browser');
    await page.waitForFunction(() => !document.querySelector('dialog'));
    await expectFocus(page, /^button "Browse the folders in Vesk"/, 'back from the browser');

    await press(page, 'Enter', 'browse again');
    await waitForText(page, 'Work', '[data-test=browser-body]');
    await tabTo(page, /^button "Work"/);
    await press(page, 'Enter', 'open Work');
    await expectFocus(page, /^div\[group\] "Folders in Work"/, 'inside Work');
    await tabTo(page, /^button "Use this folder"/);
    await press(page, 'Enter', 'use Work');
    await page.waitForFunction(() => !document.querySelector('dialog'));
    await expectFocus(page, /^button "Browse the folders in Vesk"/, 'back from the browser');
    assert.equal(await page.$eval('#remote-folder', (el) => el.value), '/Work');

    await tabTo(page, /^button\[radio\] "Two-way sync/);
    await press(page, 'ArrowDown');
    await expectFocus(page, /^button\[radio\] "Back up only/, 'the other mode');
    await press(page, 'Tab');
    await expectFocus(page, /^button "Cancel"/, 'one Tab leaves the modes');
    await tabTo(page, /^button "Start syncing"/);
    await press(page, 'Enter', 'start syncing');
    const [add] = await waitForCall(page, 'add_pair');
    assert.deepEqual(add.args, { local: '/home/me/Photos', remote: '/Work', mode: 'backup', firstSync: 'computer-wins' });
    await expectFocus(page, /^button "Start syncing"/, 'while adding');
    await answer(page, 'add_pair', signedIn({ pairs: [{ ...PAIRS[1], localPath: '/home/me/Photos' }] }));
    await page.waitForFunction(() => !document.querySelector('[data-test=add-form]'));
    await expectFocus(page, /^button "Add folder"/, 'the form closed');
    await press(page, 'Enter', 'add another');
    await expectFocus(page, /^h2 "Add a folder"/, 'the form opens again');
    await tabTo(page, /^button "Cancel"/);
    await press(page, 'Enter', 'cancel');
    await expectFocus(page, /^button "Add folder"/, 'the form closed again');
    await page.close();
  });

  it('pauses a folder and stops syncing it, with the confirmation', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedIn() } } });
    await waitForText(page, 'Up to date');
    await goTo(page, 'Folders');
    await tabTo(page, /^button "Pause this folder: Work"/);
    await press(page, 'Enter', 'pause Work');
    await waitForCall(page, 'update_pair');
    await expectFocus(page, /^button "Pause this folder: Work"/, 'while pausing');
    await answer(page, 'update_pair', signedIn({ pairs: PAIRS.map((p) => (p.id === 'p-work' ? { ...p, paused: true } : p)) }));
    await expectFocus(page, /^button "Resume this folder: Work"/, 'paused');

    await press(page, 'Tab');
    await expectFocus(page, /^button "Stop syncing this folder: Work"/, 'the bin');
    await press(page, 'Enter', 'ask to stop syncing');
    await expectFocus(page, /^button "Cancel"/, 'the confirmation offers Cancel first');
    await press(page, 'Escape', 'Escape cancels');
    assert.equal(await page.$('.confirm'), null);
    await expectFocus(page, /^button "Stop syncing this folder: Work"/, 'back on the bin');
    await press(page, 'Enter', 'ask again');
    await press(page, 'Shift+Tab');
    await expectFocus(page, /^button "Stop syncing Work"/, 'the confirming button');
    await press(page, 'Enter', 'stop syncing');
    assert.deepEqual((await waitForCall(page, 'remove_pair'))[0].args, { id: 'p-work' });
    await expectFocus(page, /^button "Stop syncing Work"/, 'while removing');
    await answer(page, 'remove_pair', signedIn({ pairs: PAIRS.filter((p) => p.id !== 'p-work') }));
    await page.waitForFunction(() => document.querySelectorAll('[data-test=folder-card]').length === 2);
    await expectFocus(page, /^h1 "Folders"/, 'the card went away');
    await page.close();
  });

  it('picks an accent with the arrow keys and signs out with the confirmation', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedIn() }, get_autostart: { value: false } } });
    await waitForText(page, 'Up to date');
    await goTo(page, 'Settings');
    await tabTo(page, /^button\[radio\] "Blue"/);
    assert.equal(await page.$$eval('.swatch', (els) => els.filter((el) => el.tabIndex === 0).length), 1, 'one Tab stop');
    await press(page, 'ArrowRight');
    await expectFocus(page, /^button\[radio\] "Green"/, 'the next swatch');
    assert.deepEqual((await waitForCall(page, 'set_accent'))[0].args, { accent: 'green' });
    await answer(page, 'set_accent', signedIn({ accent: 'green' }));
    await press(page, 'ArrowLeft');
    await expectFocus(page, /^button\[radio\] "Blue"/, 'back to blue');
    await answer(page, 'set_accent', signedIn({ accent: 'blue' }));
    await press(page, 'Tab');
    await expectFocus(page, /^button "Sign out…"/, 'one Tab leaves the swatches');

    await press(page, 'Enter', 'ask to sign out');
    await expectFocus(page, /^button "Cancel"/, 'the confirmation offers Cancel first');
    await press(page, 'Escape', 'Escape cancels');
    await expectFocus(page, /^button "Sign out…"/, 'back on "Sign out…"');
    assert.equal(await page.evaluate(() => document.body.innerText.includes('sign-in is revoked')), false);
    await press(page, 'Enter', 'ask again');
    await press(page, 'Shift+Tab');
    await expectFocus(page, /^button "Sign out"/, 'the confirming button');
    await press(page, 'Enter', 'sign out');
    await waitForCall(page, 'sign_out');
    await expectFocus(page, /^button "Sign out"/, 'while signing out');
    await answer(page, 'sign_out', signedOut({ serverUrl: 'https://drive.example.org', username: 'marta' }));
    await waitForText(page, 'Sign in to Vesk');
    await expectFocus(page, /^input "password"/, 'the sign-in page');
    assert.equal((await calls(page, 'sign_out')).length, 1);
    await page.close();
  });
});
