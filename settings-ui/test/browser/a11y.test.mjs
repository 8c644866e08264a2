// Every state of the page, light and dark, through axe-core (violations, and colour contrast it
// couldn't decide), the names of its controls, and the contrast of field edges.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launch } from './harness.mjs';
import { axeFindings, edgeFindings, nameFindings } from './access.mjs';
import { STATES } from './states.mjs';

let session;
before(async () => (session = await launch()));
after(async () => session?.close());

const settle = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

describe('every state, light and dark', () => {
  for (const [name, enter] of STATES) {
    it(name, async () => {
      const page = await enter(session, false);
      for (const look of ['light', 'dark']) {
        // both features: the ones left out go back to their defaults
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: look }, { name: 'prefers-reduced-motion', value: 'reduce' }]);
        await settle(page);
        assert.deepEqual(await axeFindings(page), [], `axe-core in ${look}`);
        assert.deepEqual(await edgeFindings(page), [], `field edges in ${look}`);
      }
      assert.deepEqual(await nameFindings(page), [], 'control names');
      await page.close();
    });
  }
});
