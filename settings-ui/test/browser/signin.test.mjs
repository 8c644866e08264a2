// The sign-in page: focus, the browser's own check of required fields, the two-factor step.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { answer, calls, clickButton, fail, launch, open, waitForCall, waitForText } from './harness.mjs';
import { signedIn, signedOut } from './fixtures.mjs';

let session;
before(async () => (session = await launch()));
after(async () => session?.close());

const focused = (page) => page.evaluate(() => document.activeElement?.id ?? null);

describe('sign-in', () => {
  it('focuses the first field that needs typing', async () => {
    for (const [over, field] of [
      [{}, 'server'],
      [{ serverUrl: 'https://drive.example.org' }, 'username'],
      [{ serverUrl: 'https://drive.example.org', username: 'marta' }, 'password'],
    ]) {
      const { page } = await open(session, { auto: { snapshot: { value: signedOut(over) } } });
      await waitForText(page, 'Sign in to Vesk');
      await page.waitForFunction((id) => document.activeElement?.id === id, {}, field);
      await page.close();
    }
  });

  it('sends nothing while the password is empty', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedOut({ serverUrl: 'https://d.example', username: 'marta' }) } } });
    await waitForText(page, 'Sign in to Vesk');
    await page.keyboard.press('Enter');
    await clickButton(page, 'Sign in');
    assert.equal(await page.$eval('#password', (el) => el.validity.valueMissing), true);
    assert.deepEqual(await calls(page, 'sign_in'), []);
    await page.close();
  });

  it('asks for a code, sends it from then on, and empties it after a wrong one', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedOut({ deviceName: '', computerName: 'studio-pc' }) } } });
    await waitForText(page, 'Sign in to Vesk');
    assert.equal(await page.$eval('#computer', (el) => [el.value, el.placeholder].join('|')), 'studio-pc|studio-pc');
    await page.type('#server', 'drive.example.org');
    await page.type('#username', 'marta');
    await page.type('#password', 'correct horse');
    await page.$eval('#computer', (el) => {
      el.value = '';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.keyboard.press('Enter');
    const [first] = await waitForCall(page, 'sign_in');
    assert.deepEqual(first.args, { server: 'drive.example.org', username: 'marta', password: 'correct horse', deviceName: '' });
    assert.equal((await page.$eval('button[type=submit]', (b) => b.getAttribute('aria-busy'))), 'true', 'busy while signing in');
    await page.click('button[type=submit]');
    assert.equal((await calls(page, 'sign_in')).length, 1, 'a busy form sends nothing more');
    await fail(page, 'sign_in', 'two_factor_required: whatever follows');
    await page.waitForFunction(() => document.activeElement?.id === 'code');
    assert.equal(await page.$('[role=alert]'), null, 'the request for a code is no error');

    await page.type('#code', '111111');
    await page.keyboard.press('Enter');
    const second = (await waitForCall(page, 'sign_in', 2))[1];
    assert.equal(second.args.code, '111111');
    await fail(page, 'sign_in', 'That code is wrong. Use the newest code from your app, or a recovery code.');
    await waitForText(page, 'That code is wrong.');
    assert.equal(await page.$eval('#code', (el) => el.value), '');
    assert.equal(await page.$eval('#password', (el) => el.value), 'correct horse', 'the other fields keep what was typed');

    await page.type('#code', '222222');
    await clickButton(page, 'Sign in');
    const third = (await waitForCall(page, 'sign_in', 3))[2];
    assert.equal(third.args.code, '222222');
    await answer(page, 'sign_in', signedIn());
    await waitForText(page, 'Up to date');
    await page.close();
  });

  it('shows any other failure as it is', async () => {
    const { page } = await open(session, { auto: { snapshot: { value: signedOut({ serverUrl: 'https://d.example', username: 'marta' }) }, sign_in: { error: 'Wrong username or password' } } });
    await waitForText(page, 'Sign in to Vesk');
    await page.type('#password', 'nope');
    await page.keyboard.press('Enter');
    await waitForText(page, 'Wrong username or password', '[role=alert]');
    assert.equal(await page.$('#code'), null);
    await page.close();
  });
});
