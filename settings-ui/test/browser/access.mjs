// Checks of the page for people who use the keyboard, a screen reader or large text: axe-core's
// rules, whether every control can be reached in a small window, and where the focus is.

import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let axeSource;

/**
 * axe-core's findings that count as failures: every violation, and every colour contrast it could
 * not decide (text over a picture, a translucent layer or something overlapping it), since the
 * page has no reason to leave a contrast undecided. Each as one readable line per element.
 */
export async function axeFindings(page) {
  axeSource ??= await readFile(require.resolve('axe-core/axe.min.js'), 'utf8');
  // Evaluated by the test driver, so the page's content security policy doesn't stop it.
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const results = await page.evaluate(async () => {
    const found = await window.axe.run(document, { resultTypes: ['violations', 'incomplete'] });
    const lines = (rules) => rules.flatMap((rule) => rule.nodes.map((node) => `${rule.id}: ${node.target.join(' ')}: ${node.failureSummary ?? rule.help}`.replace(/\s+/g, ' ')));
    return [...lines(found.violations), ...lines(found.incomplete.filter((rule) => rule.id === 'color-contrast'))];
  });
  return results;
}

/**
 * The controls that can't be brought fully into view: each is scrolled to by its scrolling
 * ancestors, and must then lie inside the window and inside every ancestor that clips, and be
 * the element found at its centre (not covered). Also reports a main area that scrolls sideways.
 */
export async function unreachable(page) {
  return page.evaluate(() => {
    const found = [];
    // With a modal dialog open, the page behind it is out of reach by design.
    const scope = document.querySelector('dialog[open]') ?? document;
    const controls = [...scope.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])')]
      .filter((el) => el.getClientRects().length > 0 && !el.closest('[inert]'));
    const clips = (value) => value === 'hidden' || value === 'clip';
    // Scrolls el into view the way a person can: containers that hide their overflow keep their
    // place (a script may scroll them; a person can't).
    const scrollTo = (el) => {
      const kept = [];
      for (let up = el.parentElement; up; up = up.parentElement) {
        const style = getComputedStyle(up);
        kept.push([up, clips(style.overflowX) ? up.scrollLeft : null, clips(style.overflowY) ? up.scrollTop : null]);
      }
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      for (const [up, left, top] of kept) {
        if (left !== null) up.scrollLeft = left;
        if (top !== null) up.scrollTop = top;
      }
    };
    const describe = (el) => `${el.tagName.toLowerCase()} ${JSON.stringify(el.getAttribute('aria-label') ?? el.innerText?.trim().split('\n')[0] ?? el.id)}`;
    // A control that only shows on focus (the skip link) is checked while focused.
    for (const el of controls) {
      const onFocus = el.classList.contains('skip-link');
      if (onFocus) el.focus();
      scrollTo(el);
      const box = el.getBoundingClientRect();
      const inside = (outer) => box.left >= outer.left - 1 && box.top >= outer.top - 1 && box.right <= outer.right + 1 && box.bottom <= outer.bottom + 1;
      if (!inside({ left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight })) {
        found.push(`${describe(el)} lies outside the window at ${Math.round(box.left)},${Math.round(box.top)} ${Math.round(box.width)}x${Math.round(box.height)}`);
        continue;
      }
      let clipped = null;
      // a modal dialog lies in the top layer: nothing around it clips it
      for (let up = el.parentElement; up && up !== document.documentElement && !up.matches('dialog:modal'); up = up.parentElement) {
        const style = getComputedStyle(up);
        if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
        const r = up.getBoundingClientRect();
        const client = { left: r.left + up.clientLeft, top: r.top + up.clientTop, right: r.left + up.clientLeft + up.clientWidth, bottom: r.top + up.clientTop + up.clientHeight };
        if (!inside(client)) {
          clipped = up;
          break;
        }
      }
      if (clipped) {
        found.push(`${describe(el)} is cut off by ${clipped.tagName.toLowerCase()}.${[...clipped.classList].join('.')}`);
        continue;
      }
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      if (!hit || !(el === hit || el.contains(hit) || (el.labels && [...el.labels].includes(hit)))) {
        found.push(`${describe(el)} is covered by ${hit ? hit.tagName.toLowerCase() + '.' + [...hit.classList].join('.') : 'nothing'}`);
      }
      if (onFocus) el.blur();
    }
    const main = document.querySelector('main');
    if (main && main.scrollWidth > main.clientWidth + 1) found.push(`the main area is ${main.scrollWidth - main.clientWidth} px too wide`);
    return found;
  });
}

const CONTROL_ROLES = new Set(['button', 'link', 'textbox', 'combobox', 'radio', 'switch', 'checkbox', 'menuitem', 'tab', 'slider', 'spinbutton']);

/**
 * The controls a screen reader meets, as "role: name", from the browser's accessibility tree (so
 * what is hidden or behind a modal dialog is left out); findings for a control without a name
 * and for names that two controls share, since such a name can't say which thing it acts on.
 */
export async function nameFindings(page) {
  const tree = await page.accessibility.snapshot({ interestingOnly: true });
  const controls = [];
  const walk = (node) => {
    if (CONTROL_ROLES.has(node.role)) controls.push(`${node.role}: ${node.name ?? ''}`);
    for (const child of node.children ?? []) walk(child);
  };
  if (tree) walk(tree);
  const found = controls.filter((c) => /: $/.test(c)).map((c) => `${c}(no name)`);
  const seen = new Set();
  for (const c of controls) {
    if (seen.has(c) && !/: $/.test(c)) found.push(`${c} (twice)`);
    seen.add(c);
  }
  return found;
}

/**
 * Non-text contrast (3:1): the edges of text fields, selects and field groups, and the track of a
 * switch that is off, against the colour behind them. axe-core doesn't check these.
 */
export async function edgeFindings(page) {
  return page.evaluate(() => {
    const probe = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
    // the browser's own colour parser: any CSS colour to sRGB bytes and alpha
    const rgba = (colour) => {
      probe.clearRect(0, 0, 1, 1);
      probe.fillStyle = '#000';
      probe.fillStyle = colour;
      probe.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = probe.getImageData(0, 0, 1, 1).data;
      return { r, g, b, a: a / 255 };
    };
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a),
      g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a),
      a: 1,
    });
    // the opaque colour behind an element: its ancestors' backgrounds, composed
    const behind = (el) => {
      const layers = [];
      for (let up = el.parentElement; up; up = up.parentElement) {
        const c = rgba(getComputedStyle(up).backgroundColor);
        if (c.a > 0) layers.push(c);
        if (c.a === 1) break;
      }
      return layers.reverse().reduce((under, top) => over(top, under), { r: 255, g: 255, b: 255, a: 1 });
    };
    const lum = ({ r, g, b }) => [r, g, b].map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const ratio = (x, y) => (Math.max(lum(x), lum(y)) + 0.05) / (Math.min(lum(x), lum(y)) + 0.05);
    const found = [];
    const check = (el, colour, what) => {
      const back = behind(el);
      const edge = over(rgba(colour), back);
      const r = ratio(edge, back);
      if (r < 3) found.push(`${what} ${el.id || el.getAttribute('aria-label') || el.className}: ${r.toFixed(2)}:1`);
    };
    for (const el of document.querySelectorAll('.field, .select, .field-group')) {
      if (el.getClientRects().length > 0 && !el.matches(':focus, :focus-within')) check(el, getComputedStyle(el).borderTopColor, 'edge of');
    }
    for (const el of document.querySelectorAll('[role=switch][aria-checked=false]')) {
      if (el.getClientRects().length > 0) check(el, getComputedStyle(el).backgroundColor, 'track of');
    }
    return found;
  });
}

/**
 * Where the focus is and whether a person can see it: a description of the focused element, or
 * a finding when it is on the body or shows no indicator (a ring of 2 px or more, or, for text
 * fields and selects, their accent border and ring).
 */
export async function focusState(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body || el === document.documentElement) return { lost: true, what: 'the body' };
    const name = (el.getAttribute('aria-label') ?? (el.innerText ?? '').trim().split('\n')[0]) || el.id || el.tagName.toLowerCase();
    const what = `${el.tagName.toLowerCase()}${el.getAttribute('role') ? `[${el.getAttribute('role')}]` : ''} ${JSON.stringify(name)}`;
    const style = getComputedStyle(el);
    const ringed = (s) => s.boxShadow !== 'none' && /\b[1-9]\d*(\.\d+)?px\b/.test(s.boxShadow);
    let shown;
    if (el.matches('input, select, textarea')) {
      const framed = el.closest('.field-group') ?? el;
      shown = ringed(getComputedStyle(framed)) || (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2);
    } else {
      shown = el.matches(':focus-visible') && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 && !/rgba\(.*, 0\)$|transparent/.test(style.outlineColor);
    }
    const box = el.getBoundingClientRect();
    const onScreen = box.width > 0 && box.height > 0 && box.bottom > 0 && box.right > 0 && box.top < window.innerHeight && box.left < window.innerWidth;
    return { lost: false, what, shown: shown && onScreen };
  });
}

/** The test of each state in its own case: axe-core in light and in dark, control names, field
 *  edges. Registered by the a11y_* files, which share the states out between them. */
export function checkStates(states, { assert, describe, it, session }) {
  const settle = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  describe('every state, light and dark', () => {
    for (const [name, enter] of states) {
      it(name, async () => {
        const page = await enter(session(), false);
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
}
