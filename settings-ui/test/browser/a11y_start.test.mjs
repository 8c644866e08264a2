// The states of the loader, sign-in and the Overview, light and dark, through axe-core (violations, and colour contrast it
// couldn't decide), the names of their controls, and the contrast of field edges.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launch } from './harness.mjs';
import { checkStates } from './access.mjs';
import { STATES } from './states.mjs';

let session;
before(async () => (session = await launch()));
after(async () => session?.close());

checkStates(STATES.filter(([name]) => /^(loading|signin|overview)/.test(name)), { assert, describe, it, session: () => session });
