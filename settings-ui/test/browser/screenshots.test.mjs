// Screenshots of every page in both appearances and of a few states, for a person to look at.
// Nothing compares them: each test checks only that its page showed.

import { after, before, describe, it } from 'node:test';
import { clickButton, emit, launch, open, shot, waitForText } from './harness.mjs';
import { ACTIVITY, CONFLICTS, NOW, PAIRS, signedIn, signedOut, status, statusRow } from './fixtures.mjs';

let session;
before(async () => (session = await launch()));
after(async () => session?.close());

const busy = signedIn({
  avatar: null,
  update: { state: 'available', version: '0.12.0', notes: "What's new:\nFaster listing of large folders, and uploads resume after a restart.\nhttps://drive.example.org/releases/0.12.0" },
  status: status({
    activity: ACTIVITY,
    conflicts: CONFLICTS,
    problems: [{ pair: 'p-photos', rel: 'Trips/locked.raw', reason: "can't read the file: permission denied" }],
    pairs: [
      statusRow(PAIRS[0], { state: 'syncing' }),
      statusRow(PAIRS[1], { state: 'idle', conflicts: 2 }),
      statusRow(PAIRS[2], { state: 'waiting' }),
    ],
  }),
});

const PAGES = [
  ['overview', 'Overview', 'Sync now'],
  ['folders', 'Folders', 'Add folder'],
  ['conflicts', 'Conflicts', 'Resolve in Vesk'],
  ['activity', 'Activity', 'Uploaded'],
  ['settings', 'Settings', 'Settings and logs'],
];

for (const dark of [false, true]) {
  const look = dark ? 'dark' : 'light';
  describe(`every page, ${look}`, () => {
    for (const [id, label, marker] of PAGES) {
      it(id, async () => {
        const { page } = await open(session, { dark, auto: { snapshot: { value: busy }, get_autostart: { value: true } } });
        await waitForText(page, 'Vesk Sync');
        await clickButton(page, label);
        await waitForText(page, marker);
        if (id === 'overview') {
          await emit(page, 'progress', { pair: 'p-photos', phase: 'syncing', done: 37, total: 120, uploads: 40, downloads: 80, bytesTotal: 2_400_000_000, bytesDone: 800_000_000, bytesMoving: 30_000_000, startedAt: NOW - 95_000 });
          await emit(page, 'transfer', { pair: 'p-photos', rel: 'Trips/rome-4k.mov', upload: false, done: 310_000_000, total: 1_200_000_000 });
          await waitForText(page, 'rome-4k.mov');
        }
        await shot(page, `${id}-${look}`);
        await page.close();
      });
    }
  });
}

describe('states', () => {
  it('an engine that could not start, and a signed-out computer, light and dark', async () => {
    const cases = [
      ['start-error', signedIn({ status: null, startError: 'opening the state database: database is locked' }), "Couldn't start syncing"],
      ['signed-out', signedIn({ status: status({ signedOut: true, state: 'offline', detail: 'the server refused this computer' }) }), 'Vesk Sync was signed out'],
    ];
    for (const [name, snapshot, marker] of cases) {
      for (const dark of [false, true]) {
        const { page } = await open(session, { dark, auto: { snapshot: { value: snapshot }, get_autostart: { value: true } } });
        await waitForText(page, marker);
        await shot(page, `${name}-${dark ? 'dark' : 'light'}`);
        await page.close();
      }
    }
  });

  it('sign-in at 640 x 480, light and dark, with the two-factor step', async () => {
    for (const dark of [false, true]) {
      const { page } = await open(session, { dark, width: 640, height: 480, auto: {
        snapshot: { value: signedOut({ serverUrl: 'https://drive.example.org', username: 'marta' }) },
        sign_in: { error: 'two_factor_required: Enter the code from your authenticator app' },
      } });
      await waitForText(page, 'Sign in to Vesk');
      await shot(page, `signin-${dark ? 'dark' : 'light'}`);
      if (!dark) {
        await page.type('#password', 'secret');
        await clickButton(page, 'Sign in');
        await waitForText(page, 'Code from your authenticator app');
        await shot(page, 'signin-code-light');
      }
      await page.close();
    }
  });

  it('held folders, signed out and an update downloading', async () => {
    const held = signedIn({
      update: { state: 'downloading', version: '0.12.0', done: 12_500_000, total: 31_000_000 },
      status: status({
        state: 'attention',
        detail: 'Some folders need you',
        pairs: [
          statusRow(PAIRS[0], { state: 'paused', hold: { kind: 'deletes', count: 212 } }),
          statusRow(PAIRS[1], { state: 'paused', hold: { kind: 'localMissing' }, localPath: '/media/me/usb/Work' }),
          statusRow(PAIRS[2], { state: 'paused', hold: { kind: 'remoteMissing' } }),
        ],
      }),
    });
    const { page } = await open(session, { auto: { snapshot: { value: held } } });
    await waitForText(page, '212 files deleted from Pictures');
    await shot(page, 'overview-held-light');
    await emit(page, 'snapshot', { ...held, status: { ...held.status, signedOut: true, detail: 'The server refused this computer (HTTP 401)' } });
    await waitForText(page, 'Vesk Sync was signed out');
    await shot(page, 'overview-signed-out-light');
    await page.close();
  });

  it('an update downloading, then installing', async () => {
    const downloading = signedIn({ update: { state: 'downloading', version: '0.12.0', done: 12_500_000, total: 31_000_000 } });
    const { page } = await open(session, { auto: { snapshot: { value: downloading } } });
    await waitForText(page, 'Downloading Vesk Sync 0.12.0…');
    await shot(page, 'overview-update-downloading-light');
    await emit(page, 'snapshot', signedIn({ update: { state: 'installing', version: '0.12.0' } }));
    await waitForText(page, 'Vesk Sync restarts by itself in a moment.');
    await shot(page, 'overview-update-installing-light');
    await page.close();
  });

  it('a first start with no folders, and the add form with its browser', async () => {
    const fresh = signedIn({ pairs: [], status: status({ pairs: [] }) });
    const folders = [
      { name: 'Documents', path: '/Documents', computers: ['Laptop'] },
      { name: 'Photos', path: '/Photos', computers: [] },
      { name: 'Work', path: '/Work', computers: ['Laptop', 'Office iMac'] },
    ];
    const { page } = await open(session, { dark: true, auto: { snapshot: { value: fresh }, list_remote: { value: folders } } });
    await waitForText(page, 'Ready to sync');
    await shot(page, 'overview-empty-dark');
    await clickButton(page, 'Add a folder');
    await waitForText(page, 'Already in Vesk');
    await clickButton(page, 'Browse…');
    await waitForText(page, 'Choose a folder in Vesk');
    await shot(page, 'folders-browser-dark');
    await clickButton(page, 'Cancel');
    await page.type('#local-folder', '/home/me/Projects');
    await shot(page, 'folders-add-dark');
    await page.close();
  });
});
