// The Overview's status, banners and folder summary; the Conflicts, Activity and Settings pages.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { answer, buttonState, calls, clickButton, emit, fail, launch, open, setAuto, textOf, waitForCall, waitForText } from './harness.mjs';
import { ACTIVITY, CONFLICTS, NOW, PAIRS, signedIn, signedOut, status, statusRow } from './fixtures.mjs';

let session;
before(async () => (session = await launch()));
after(async () => session?.close());

// clock: a fixed Date.now for pages that write times relative to the fixtures' NOW
async function show(snapshot, pageLabel, auto = {}, clock = undefined) {
  const opened = await open(session, { clock, auto: { snapshot: { value: snapshot }, get_autostart: { value: false }, ...auto } });
  await waitForText(opened.page, 'Vesk Sync');
  if (pageLabel) await clickButton(opened.page, pageLabel);
  return opened.page;
}

const statusCard = (page) => textOf(page, '[data-test=status-card]');
const dotTone = (page) => page.$eval('[data-test=status-dot]', (el) => el.className);

describe('overview', () => {
  it('is ready to sync with no folders, and "Add a folder" opens the form', async () => {
    const page = await show(signedIn({ pairs: [], status: status({ pairs: [] }) }), null, { list_remote: { value: [] } });
    await waitForText(page, 'Ready to sync');
    assert.match(await statusCard(page), /Signed in to drive\.example\.org\. Add a folder to start\./);
    assert.equal((await buttonState(page, 'Sync now')).disabled, true);
    await clickButton(page, 'Add a folder');
    await waitForText(page, 'Folder on this computer');
    await page.close();
  });

  it('starts grey with no status, and is ready to sync without folders', async () => {
    const page = await show(signedIn({ status: null }));
    await waitForText(page, 'Connecting to Vesk…');
    assert.match(await statusCard(page), /Starting…/);
    assert.match(await dotTone(page), /tone-starting/);
    await emit(page, 'snapshot', signedIn({ status: null, pairs: [] }));
    await waitForText(page, 'Ready to sync');
    await page.close();
  });

  it('syncs while a file moves, with the logo spinning', async () => {
    const page = await open(session, { reducedMotion: false, auto: { snapshot: { value: signedIn() } } }).then((o) => o.page);
    await waitForText(page, 'Up to date');
    assert.equal(await page.$eval('[data-test=status-card] vesk-logo', (el) => el.hasAttribute('loading')), false);
    await emit(page, 'transfer', { pair: 'p-work', rel: 'Reports/annual.pdf', upload: false, done: 1_048_576, total: 4_194_304 });
    await waitForText(page, 'Downloading annual.pdf', '[data-test=status-card]');
    assert.match(await statusCard(page), /^Syncing/m);
    assert.match(await dotTone(page), /tone-syncing/);
    assert.equal(await page.$eval('[data-test=status-card] vesk-logo', (el) => el.hasAttribute('loading')), true);
    assert.match(await textOf(page, '[data-test=transfer-card]'), /1\.0 MB of 4\.0 MB/);
    await page.evaluate(() => {
      window.__settled = 0;
      document.querySelector('[data-test=status-card] vesk-logo').addEventListener('vesk-settled', () => (window.__settled += 1));
    });
    await emit(page, 'transfer', null);
    await waitForText(page, 'Up to date');
    assert.equal(await page.$eval('[data-test=status-card] vesk-logo', (el) => el.hasAttribute('loading')), false);
    // the logo coasts to rest on a whole turn by itself, and says so once
    await page.waitForFunction(() => window.__settled === 1);
    await page.close();
  });

  it('shows a sign-out and signs in again', async () => {
    const page = await show(signedIn({ status: status({ signedOut: true, state: 'offline', detail: 'the server refused this computer' }) }));
    await waitForText(page, 'Vesk Sync was signed out');
    assert.match(await statusCard(page), /Signed out\s+the server refused this computer/);
    await clickButton(page, 'Sign in again');
    await waitForCall(page, 'sign_out');
    await answer(page, 'sign_out', signedOut());
    await waitForText(page, 'Sign in to Vesk');
    await page.close();
  });

  it('shows the sign-out in red, with Pause and Sync now off', async () => {
    const page = await show(signedIn({ status: status({ signedOut: true, state: 'offline', detail: 'the server refused this computer' }) }));
    await waitForText(page, 'Vesk Sync was signed out');
    assert.match(await dotTone(page), /tone-error/);
    assert.equal((await buttonState(page, 'Pause')).disabled, true);
    assert.equal((await buttonState(page, 'Sync now')).disabled, true);
    await page.close();
  });

  it('says "Paused" once, and more only when the detail says more', async () => {
    const page = await show(signedIn({ paused: true, status: status({ state: 'paused', detail: 'Paused' }) }));
    await waitForText(page, 'Paused', '[data-test=status-card]');
    assert.equal(await page.$('[data-test=status-detail]'), null);
    await emit(page, 'snapshot', signedIn({ paused: true, status: status({ state: 'paused', detail: 'Paused until you resume' }) }));
    await waitForText(page, 'Paused until you resume', '[data-test=status-detail]');
    await page.close();
  });

  it('gives the whole text of what is cut in a tooltip', async () => {
    const reason = 'Can\'t reach drive.example.org: the connection timed out after 30 seconds of waiting for an answer';
    const page = await show(signedIn({
      status: status({
        state: 'offline', detail: reason,
        problems: [{ pair: 'p-work', rel: 'Reports/2024/a very long name of a quarterly report.pdf', reason: 'the file name is longer than the server allows' }],
      }),
    }));
    await waitForText(page, 'can\'t sync');
    assert.equal(await page.$eval('[data-test=status-detail]', (el) => el.title), reason);
    const tips = await page.$$eval('[data-test=problems] [title]', (els) => els.map((el) => el.title));
    assert.ok(tips.includes('Reports/2024/a very long name of a quarterly report.pdf'), tips.join('|'));
    assert.ok(tips.includes('the file name is longer than the server allows'), tips.join('|'));
    await page.close();
  });

  it('names the folder of each problem when there are several', async () => {
    const problems = [{ pair: 'p-work', rel: 'a.txt', reason: 'locked' }, { pair: 'p-photos', rel: 'b.jpg', reason: 'locked' }];
    const page = await show(signedIn({ status: status({ problems }) }));
    await waitForText(page, '2 items can\'t sync');
    assert.deepEqual(await page.$$eval('[data-test=problem-folder]', (els) => els.map((el) => el.textContent)), ['In Work', 'In Pictures']);
    await emit(page, 'snapshot', signedIn({ pairs: [PAIRS[1]], status: status({ pairs: [statusRow(PAIRS[1])], problems: problems.slice(0, 1) }) }));
    await waitForText(page, '1 item can\'t sync');
    assert.equal(await page.$('[data-test=problem-folder]'), null);
    await page.close();
  });

  it('shows an engine that could not start, and retries it', async () => {
    const page = await show(signedIn({ status: null, startError: 'opening the state database: it is locked' }));
    await waitForText(page, "Couldn't start syncing: opening the state database: it is locked", '[data-test=status-card]');
    assert.match(await dotTone(page), /tone-error/);
    assert.doesNotMatch(await textOf(page, '[data-test=folder-summary]'), /Starting/);
    await clickButton(page, 'Retry');
    await waitForCall(page, 'retry_start');
    await answer(page, 'retry_start', signedIn());
    await waitForText(page, 'Up to date');
    await page.close();
  });

  it('shows the error of Sync now', async () => {
    const page = await show(signedIn());
    await waitForText(page, 'Up to date');
    await setAuto(page, 'sync_now', { error: 'Syncing hasn\'t started yet' });
    await clickButton(page, 'Sync now');
    await waitForText(page, 'Syncing hasn\'t started yet');
    await page.close();
  });

  it('spins only the pressed button of a held folder', async () => {
    const held = signedIn({ status: status({ pairs: [statusRow(PAIRS[0], { hold: { kind: 'deletes', count: 1 } }), statusRow(PAIRS[1], { hold: { kind: 'deletes', count: 40 } }), statusRow(PAIRS[2])] }) });
    const page = await show(held);
    await waitForText(page, '1 file deleted from Pictures');
    await waitForText(page, '40 files deleted from Work');
    await clickButton(page, 'Restore them here');
    const [call] = await waitForCall(page, 'resolve_deletes');
    assert.deepEqual(call.args, { id: 'p-photos', choice: 'restore' });
    const busy = await page.$$eval('button', (bs) => bs.filter((b) => b.getAttribute('aria-busy') === 'true').map((b) => b.innerText.trim()));
    assert.deepEqual(busy, ['Restore them here']);
    await fail(page, 'resolve_deletes', "can't restore: the folder is read-only");
    await waitForText(page, 'read-only', '[role=alert]');
    await page.close();
  });

  it('counts conflicts in the sidebar and marks an available update', async () => {
    const page = await show(signedIn({ update: { state: 'upToDate', checkedAt: NOW - 60_000 } }));
    await waitForText(page, 'Up to date');
    assert.equal(await page.$('.count-pill'), null);
    assert.equal(await page.$('[aria-label="Update available"]'), null);
    assert.match(await textOf(page, '.avatar-disc'), /^M$/);
    await emit(page, 'snapshot', signedIn({ status: status({ conflicts: CONFLICTS }), update: { state: 'available', version: '0.12.0', notes: "What's new:\nFaster uploads.\nhttps://drive.example.org/notes" } }));
    await waitForText(page, '3 conflicts');
    assert.equal(await textOf(page, '.count-pill'), '3');
    assert.ok(await page.$('[aria-label="Update available"]'));
    assert.equal(await textOf(page, '.update-notes'), 'Faster uploads.');
    await clickButton(page, "What's new");
    const [external] = await waitForCall(page, 'open_external');
    assert.deepEqual(external.args, { url: 'https://drive.example.org/notes' });
    await clickButton(page, 'Details');
    await waitForText(page, 'Nothing is overwritten.');
    await page.close();
  });

  it('shows a download of unknown size with a pulsing bar, then the percentage', async () => {
    const page = await show(signedIn({ update: { state: 'downloading', version: '0.12.0', done: 3_145_728, total: null } }));
    await waitForText(page, 'Downloading Vesk Sync 0.12.0…');
    assert.match(await textOf(page, '[data-test=update-banner]'), /\n3\.0 MB\n?/);
    assert.ok(await page.$('[data-test=update-banner] .bar-pulse'));
    await emit(page, 'snapshot', signedIn({ update: { state: 'downloading', version: '0.12.0', done: 3_145_728, total: 6_291_456 } }));
    await waitForText(page, '50% · 3.0 MB of 6.0 MB');
    await page.close();
  });
});

describe('conflicts and activity', () => {
  it('places each conflict in its folder and opens it', async () => {
    const page = await show(signedIn({ status: status({ conflicts: CONFLICTS }) }), 'Conflicts');
    const rows = await page.$$eval('[data-test=conflict-list] .list-row', (els) => els.map((el) => el.innerText.split('\n').filter(Boolean).slice(0, 2)));
    assert.deepEqual(rows, [['q1.xlsx', 'Work › Reports › 2024'], ['notes.txt', 'Work'], ['rome.jpg', 'Pictures › Trips']]);
    // a cut name or place can be read whole in its tooltip
    const tips = await page.$$eval('[data-test=conflict-list] .list-row', (els) => els.map((el) => [...el.querySelectorAll('p[title]')].map((p) => p.title)));
    assert.deepEqual(tips[0], ['q1.xlsx', 'Work › Reports › 2024']);
    await clickButton(page, 'Show in folder');
    const [opened] = await waitForCall(page, 'open_local');
    assert.deepEqual(opened.args, { pair: 'p-work', rel: 'Reports/2024/q1.xlsx' });
    await clickButton(page, 'Resolve in Vesk');
    assert.deepEqual((await waitForCall(page, 'open_web'))[0].args, { route: '/conflicts' });
    await page.close();
  });

  it('writes each activity entry with its place and kind', async () => {
    const page = await show(signedIn({ status: status({ activity: ACTIVITY }) }), 'Activity', {}, NOW);
    await waitForText(page, 'q1.xlsx');
    const rows = await page.$$eval('.activity-row', (els) => els.map((el) => [el.dataset.kind, ...el.innerText.split('\n').filter(Boolean)]));
    assert.deepEqual(rows[0], ['up', 'q1.xlsx', 'Uploaded · Work › Reports › 2024', 'just now']);
    assert.deepEqual(rows[6], ['info', 'Lost the live connection', 'Pictures', '5 h ago']);
    assert.deepEqual(rows[7].slice(1, 3), ['y.txt', 'Something new · x'], 'a removed pair leaves no name');
    const icons = await page.$$eval('.activity-row svg', (els) => els.map((el) => el.getAttribute('class')));
    assert.match(icons[7], /lucide-info/);
    assert.match(icons[4], /amber-icon/);
    assert.equal(await page.$eval('.activity-row p', (el) => el.title), 'Reports/2024/q1.xlsx');
    await page.close();
  });
});

describe('activity times', () => {
  it('move on every 30 s without a new snapshot', async () => {
    const at = 1_800_000_000_000;
    const entry = { at: at - 44_000, pair: 'p-work', rel: 'a.txt', kind: 'up', text: 'Uploaded' };
    const { page } = await open(session, { clock: at, auto: { snapshot: { value: signedIn({ status: status({ activity: [entry] }) }) } } });
    await waitForText(page, 'Vesk Sync');
    await clickButton(page, 'Activity');
    await waitForText(page, 'just now', '.activity-row');
    // The page's timer is set by an effect that runs after the first paint.
    await page.waitForFunction(() => window.__fake.intervals.size > 0);
    await page.evaluate(() => window.__fake.advance(30_000));
    await waitForText(page, '1 min ago', '.activity-row');
    await clickButton(page, 'Overview');
    assert.equal(await page.evaluate(() => window.__fake.intervals.size), 0, 'the timer stops when the page is left');
    await page.close();
  });
});

describe('settings', () => {
  it('enables the switch once autostart answers, and keeps it on a failure', async () => {
    const page = await show(signedIn(), 'Settings', { get_autostart: undefined });
    const toggle = 'button[role=switch]';
    await waitForCall(page, 'get_autostart');
    assert.equal(await page.$eval(toggle, (el) => el.disabled), true);
    await answer(page, 'get_autostart', false);
    await page.waitForFunction((s) => !document.querySelector(s).disabled, {}, toggle);
    await page.click(toggle);
    assert.deepEqual((await waitForCall(page, 'set_autostart'))[0].args, { enabled: true });
    await answer(page, 'set_autostart', true);
    await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-checked') === 'true', {}, toggle);
    await page.click(toggle);
    await fail(page, 'set_autostart', "can't write the autostart entry");
    await waitForText(page, "can't write the autostart entry", '[role=alert]');
    assert.equal(await page.$eval(toggle, (el) => el.getAttribute('aria-checked')), 'true');
    await page.close();
  });

  it('changes the order through the application', async () => {
    const page = await show(signedIn(), 'Settings');
    await page.select('select[aria-label="Files first"]', 'smallest');
    assert.deepEqual((await waitForCall(page, 'set_order'))[0].args, { order: 'smallest' });
    assert.equal(await page.$eval('select[aria-label="Files first"]', (el) => el.value), 'path');
    await answer(page, 'set_order', signedIn({ order: 'smallest' }));
    await page.waitForFunction(() => document.querySelector('select[aria-label="Files first"]').value === 'smallest');
    await page.close();
  });

  it('signs out after the confirmation', async () => {
    const page = await show(signedIn(), 'Settings');
    await clickButton(page, 'Sign out…');
    await waitForText(page, "this computer's sign-in is revoked");
    await clickButton(page, 'Cancel');
    assert.ok(!(await page.evaluate(() => document.body.innerText.includes('sign-in is revoked'))));
    await clickButton(page, 'Sign out…');
    await clickButton(page, 'Sign out');
    await waitForCall(page, 'sign_out');
    assert.equal((await buttonState(page, 'Sign out')).busy, true);
    await fail(page, 'sign_out', "can't reach the server");
    await waitForText(page, "can't reach the server", '[role=alert]');
    assert.equal((await buttonState(page, 'Sign out')).busy, false);
    await clickButton(page, 'Sign out');
    await answer(page, 'sign_out', signedOut());
    await waitForText(page, 'Sign in to Vesk');
    await page.close();
  });

  it('writes the update row for each state', async () => {
    const page = await show(signedIn({ update: { state: 'checking' } }), 'Settings');
    const row = () => textOf(page, '[data-test=update-row]');
    await waitForText(page, 'Checking for updates…');
    assert.deepEqual(await buttonState(page, 'Check for updates'), { disabled: true, busy: true });
    for (const [update, text] of [
      [{ state: 'downloading', version: '0.12.0', done: 5, total: null }, 'Downloading 0.12.0…'],
      [{ state: 'downloading', version: '0.12.0', done: 5, total: 10 }, 'Downloading 0.12.0 · 50%'],
      [{ state: 'failed', message: "can't reach the server" }, "Couldn't check for updates: can't reach the server"],
      [{ state: 'failed', message: 'the download isn\'t signed', version: '0.12.0' }, "Couldn't install 0.12.0: the download isn't signed"],
      [{ state: 'idle' }, 'Updates come from your Vesk server.'],
    ]) {
      await emit(page, 'snapshot', signedIn({ update }));
      await waitForText(page, text, '[data-test=update-row]');
    }
    assert.match(await row(), /Vesk Sync 0\.11\.4/);
    await setAuto(page, 'check_update', { error: 'not signed in' });
    await clickButton(page, 'Check for updates');
    await waitForText(page, 'not signed in', '[data-test=update-row]');
    assert.equal((await calls(page, 'check_update')).length, 1);
    await page.close();
  });
});
