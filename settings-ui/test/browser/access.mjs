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
