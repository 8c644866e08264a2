// Where the keyboard focus goes when what it was on goes away: a view that changes takes it to its
// heading (or the field it asks for first), so it is never left on the document's body, where
// the next Tab would start again from the top.

/** The element a view offers the focus to: an open dialog's, else the main area's
 *  [data-autofocus] or first heading, else the page's first heading. */
export function viewFocusTarget(): HTMLElement | null {
  const dialog = document.querySelector<HTMLDialogElement>('dialog[open]');
  const scope: ParentNode = dialog ?? document.querySelector('main') ?? document;
  return scope.querySelector<HTMLElement>('[data-autofocus]') ?? scope.querySelector<HTMLElement>('h1, h2');
}

export function focusView(): void {
  const target = viewFocusTarget();
  if (!target) return;
  if (!target.hasAttribute('tabindex') && !target.matches('button, input, select, textarea, a[href]')) target.tabIndex = -1;
  target.focus();
}

let focusedBefore = false;
document.addEventListener('focusin', () => void (focusedBefore = true), { capture: true });

/** Whether anything on the page had the focus yet: a window that just opened leaves it alone. */
export function hadFocus(): boolean {
  return focusedBefore;
}

/** True when the focus is nowhere in particular: on the body, or on nothing. */
export function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || active === document.documentElement;
}

function unusable(el: Element): boolean {
  return !el.isConnected || (el as HTMLButtonElement).disabled === true || el.closest('[inert]') !== null;
}

/**
 * Watches the page: when the focused element is removed, disabled or made inert by a change of
 * the page, the focus moves to the current view's target. A click on empty space, which also
 * leaves the focus on the body, is left alone.
 */
export function keepFocus(root: HTMLElement): void {
  let last: Element | null = null;
  document.addEventListener('focusin', (event) => {
    last = event.target instanceof Element ? event.target : null;
  });
  const observer = new MutationObserver(() => {
    if (last && focusLost() && unusable(last)) {
      last = null;
      focusView();
    }
  });
  observer.observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled', 'inert', 'hidden'] });
}
