// The Folders page: the add form's derivations and suggestions, the server-folder browser, and a
// folder card's controls.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { answer, buttonState, calls, clickButton, fail, launch, open, waitForCall, waitForText } from './harness.mjs';
import { PAIRS, signedIn } from './fixtures.mjs';

let session;
before(async () => (session = await launch()));
after(async () => session?.close());

const SERVER = [
  { name: 'Documents', path: '/Documents', computers: ['Laptop'] },
  { name: 'Recipes', path: '/Recipes', computers: [] },
  { name: 'pictures', path: '/pictures', computers: ['Laptop'] }, // synced here already, in another case
  { name: 'WORK', path: '/WORK', computers: [] }, // likewise
];

async function openForm(over = {}, auto = {}) {
  const { page } = await open(session, { auto: { snapshot: { value: signedIn(over) }, list_remote: { value: SERVER }, ...auto } });
  await waitForText(page, 'Vesk Sync');
  await clickButton(page, 'Folders');
  await clickButton(page, 'Add folder');
  await waitForText(page, 'Add a folder');
  return page;
}

const value = (page, selector) => page.$eval(selector, (el) => el.value);
const setValue = (page, selector, text) =>
  page.$eval(selector, (el, t) => {
    el.value = t;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);
const formText = (page) => page.$eval('[data-test=add-form]', (el) => el.innerText);

describe('adding a folder', () => {
  it('derives the server folder from the local one until the user types one', async () => {
    const page = await openForm();
    await page.type('#local-folder', '/Users/me/Pro');
    assert.equal(await value(page, '#remote-folder'), '/Pro');
    await page.type('#local-folder', 'jects');
    assert.equal(await value(page, '#remote-folder'), '/Projects');
    assert.equal((await buttonState(page, 'Start syncing')).disabled, false);
    await page.type('#remote-folder', '2');
    await setValue(page, '#local-folder', '/Users/me/Other');
    assert.equal(await value(page, '#remote-folder'), '/Projects2');
    await page.close();
  });

  it('takes the folder chosen in the picker; a cancelled picker changes nothing', async () => {
    const page = await openForm();
    await clickButton(page, 'Choose…');
    await answer(page, 'pick_local_folder', null);
    assert.equal(await value(page, '#local-folder'), '');
    await clickButton(page, 'Choose…');
    await answer(page, 'pick_local_folder', '/home/me/Music/Live Sets');
    await page.waitForFunction(() => document.querySelector('#remote-folder').value === '/Live Sets');
    assert.equal(await value(page, '#local-folder'), '/home/me/Music/Live Sets');
    await clickButton(page, 'Choose…');
    await fail(page, 'pick_local_folder', "can't show the folder picker");
    await waitForText(page, "can't show the folder picker", '[data-test=add-form] [role=alert]');
    await page.close();
  });

  it('offers server folders not yet synced and fills in the local folder', async () => {
    const page = await openForm();
    const offered = await page.$$eval('.suggestion', (els) => els.map((el) => el.innerText.split('\n')[0]));
    assert.deepEqual(offered, ['Documents', 'Recipes']);
    await clickButton(page, 'Documents\nSynced by Laptop');
    await page.waitForFunction(() => document.querySelector('#local-folder').value === '/home/me/Documents');
    assert.equal(await value(page, '#remote-folder'), '/Documents');
    assert.match(await formText(page), /Where Documents goes on this computer\./);
    assert.match(await formText(page), /Documents is already in Vesk: this computer's files are combined with it/);
    assert.equal(await page.$eval('.suggestion[aria-checked=true]', (el) => el.innerText.split('\n')[0]), 'Documents');

    await page.close();

    const fresh = await openForm();
    await clickButton(fresh, 'Recipes\nOnly in Vesk so far');
    await fresh.waitForFunction(() => document.querySelector('#local-folder').value === '/home/me/Recipes');
    await fresh.close();
  });

  it('suggests well-known folders that no pair holds', async () => {
    const page = await openForm();
    await page.waitForFunction(() => document.querySelectorAll('.chip').length > 0);
    // Pictures is synced by a pair already
    assert.deepEqual(await page.$$eval('.chip', (els) => els.map((el) => el.innerText.trim())), ['Desktop', 'Documents']);
    assert.equal(await page.$eval('#local-folder', (el) => el.placeholder), '/home/me/Documents');
    await clickButton(page, 'Desktop');
    assert.equal(await value(page, '#local-folder'), '/home/me/Desktop');
    assert.equal(await value(page, '#remote-folder'), '/Desktop');
    assert.equal(await page.$('.chip'), null);
    await page.close();
  });

  it('keeps "Start syncing" off for blanks and sends computer-wins for a backup', async () => {
    const page = await openForm();
    await page.type('#local-folder', '   ');
    await setValue(page, '#remote-folder', '  ');
    assert.equal((await buttonState(page, 'Start syncing')).disabled, true);
    await setValue(page, '#local-folder', '/home/me/Projects');
    await setValue(page, '#remote-folder', 'Projects');
    await page.select('#first-sync', 'server-wins');
    assert.match(await formText(page), /\(yours go to the Trash\)/);
    await clickButton(page, 'Back up only\nChanges here go up to Vesk; nothing comes back. Read-only in Vesk and on your other devices.');
    assert.equal(await page.$('#first-sync'), null);
    await clickButton(page, 'Start syncing');
    const [add] = await waitForCall(page, 'add_pair');
    assert.deepEqual(add.args, { local: '/home/me/Projects', remote: 'Projects', mode: 'backup', firstSync: 'computer-wins' });
    await fail(page, 'add_pair', '/home/me/Projects is already synced, or is inside or around /home/me');
    await waitForText(page, 'is already synced, or is inside or around', '[data-test=add-form] [role=alert]');
    await clickButton(page, 'Two-way sync\nChanges on either side are copied to the other.');
    assert.equal(await value(page, '#first-sync'), 'server-wins', 'the first-sync choice is kept');
    await clickButton(page, 'Start syncing');
    const [, again] = await waitForCall(page, 'add_pair', 2);
    assert.equal(again.args.firstSync, 'server-wins');
    await answer(page, 'add_pair', signedIn({ pairs: [...PAIRS, { id: 'p-new', localPath: '/home/me/Projects', remotePath: '/Projects', mode: 'two-way', paused: false }] }));
    await page.waitForFunction(() => !document.querySelector('[data-test=add-form]'));
    await page.close();
  });

  it('browses server folders from the parent of the typed one, dropping late answers', async () => {
    const page = await openForm({}, { list_remote: undefined });
    await answer(page, 'list_remote', SERVER);
    await setValue(page, '#remote-folder', '/Photos/2024');
    await clickButton(page, 'Browse…');
    await waitForText(page, 'Choose a folder in Vesk');
    const calls1 = await waitForCall(page, 'list_remote', 2);
    assert.deepEqual(calls1[1].args, { path: '/Photos' });
    // leave /Photos before its answer comes
    await clickButton(page, 'Computer');
    await waitForCall(page, 'list_remote', 3);
    await page.evaluate(() => window.__fake.answerPath('list_remote', '/Photos', [{ name: 'Late', path: '/Photos/Late', computers: [] }]));
    await page.evaluate(() => window.__fake.answerPath('list_remote', '/', [{ name: 'Photos', path: '/Photos', computers: [] }]));
    await waitForText(page, 'Photos', '[data-test=browser-body]');
    assert.doesNotMatch(await page.$eval('[data-test=browser-body]', (el) => el.innerText), /Late/);
    assert.equal((await buttonState(page, 'Use this folder')).disabled, true, 'disabled at the top');

    await clickButton(page, 'Photos');
    await fail(page, 'list_remote', 'not signed in');
    await waitForText(page, 'not signed in', '[data-test=browser-body]');
    assert.doesNotMatch(await page.$eval('[data-test=browser-body]', (el) => el.innerText), /Nothing in Computer yet|No folders inside/);
    await clickButton(page, 'Use this folder');
    await page.waitForFunction(() => !document.querySelector('[role=dialog]'));
    assert.equal(await value(page, '#remote-folder'), '/Photos');
    await page.close();
  });

  it('says when the top is empty, and closes on Escape', async () => {
    const page = await openForm({}, { list_remote: { value: [] } });
    await clickButton(page, 'Browse…');
    await waitForText(page, 'Nothing in Computer yet.', '[data-test=browser-body]');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('[role=dialog]'));
    await page.close();
  });
});

describe('a folder card', () => {
  it('keeps the old mode until the answer, and shows a failure', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedIn({ pairs: [PAIRS[1]] }) } } });
    await waitForText(page, 'Vesk Sync');
    await clickButton(page, 'Folders');
    await waitForText(page, 'Two-way sync');
    await page.select('select[aria-label="Mode: Work"]', 'backup');
    const [change] = await waitForCall(page, 'update_pair');
    assert.deepEqual(change.args, { id: 'p-work', mode: 'backup', paused: null });
    assert.equal(await value(page, 'select[aria-label="Mode: Work"]'), 'two-way');
    assert.equal(await page.$eval('select[aria-label="Mode: Work"]', (el) => el.getAttribute('aria-disabled')), 'true');
    await fail(page, 'update_pair', "can't save the settings");
    await waitForText(page, "can't save the settings", '[data-test=folder-card] [role=alert]');
    assert.equal(await value(page, 'select[aria-label="Mode: Work"]'), 'two-way');

    await page.select('select[aria-label="Mode: Work"]', 'backup');
    await answer(page, 'update_pair', signedIn({ pairs: [{ ...PAIRS[1], mode: 'backup' }] }));
    await page.waitForFunction(() => document.querySelector('select[aria-label="Mode: Work"]').value === 'backup');
    await waitForText(page, 'Backup only');

    await clickButton(page, 'Pause this folder: Work');
    const pauses = await waitForCall(page, 'update_pair', 3);
    assert.deepEqual(pauses[2].args, { id: 'p-work', mode: null, paused: true });
    assert.deepEqual(await buttonState(page, 'Pause this folder: Work'), { disabled: true, busy: true });
    await answer(page, 'update_pair', signedIn({ pairs: [{ ...PAIRS[1], mode: 'backup', paused: true }] }));
    await page.waitForSelector('button[aria-label="Resume this folder: Work"]');

    await clickButton(page, 'Stop syncing this folder: Work');
    await waitForText(page, 'The files stay where they are');
    await clickButton(page, 'Cancel');
    await clickButton(page, 'Stop syncing this folder: Work');
    await clickButton(page, 'Stop syncing');
    const [remove] = await waitForCall(page, 'remove_pair');
    assert.deepEqual(remove.args, { id: 'p-work' });
    await answer(page, 'remove_pair', signedIn({ pairs: [] }));
    await waitForText(page, 'No folders yet');
    assert.deepEqual((await calls(page, 'open_local')).length, 0);
    await page.close();
  });
});
