// Page-wide guards: the page is an application window, not a web page, so the browser's own
// context menu, reload, print, find and history keys stay out of the way.

const BLOCKED_WITH_CTRL = new Set(['r', 'p', 's', 'u', 'f', 'g', 'j']);

function editable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest('input, textarea, [contenteditable="true"]') !== null;
}

function hasSelection(): boolean {
  const selection = window.getSelection();
  return selection !== null && !selection.isCollapsed && selection.toString() !== '';
}

export function blockedKey(event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey'>): boolean {
  const key = event.key;
  if (key === 'F5' || key === 'BrowserBack' || key === 'BrowserForward') return true;
  if ((event.ctrlKey || event.metaKey) && BLOCKED_WITH_CTRL.has(key.toLowerCase())) return true;
  return event.altKey && (key === 'ArrowLeft' || key === 'ArrowRight');
}

export function installGuards(): void {
  document.addEventListener(
    'contextmenu',
    (event) => {
      if (!editable(event.target) && !hasSelection()) event.preventDefault();
    },
    { capture: true },
  );
  window.addEventListener(
    'keydown',
    (event) => {
      if (blockedKey(event)) event.preventDefault();
    },
    { capture: true },
  );
}
