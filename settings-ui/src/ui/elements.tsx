// The page elements every page uses, and the action pattern that drives their buttons.

import type { ComponentChildren, JSX, Ref } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { LoaderCircle, X, type LucideIcon } from 'lucide-preact';
import { errorText } from '../text';
import { focusLost } from './focus';

export type IconType = LucideIcon;

export function Spinner({ size = 16, class: cls = '' }: { size?: number; class?: string }) {
  return <LoaderCircle size={size} class={`spin ${cls}`} aria-hidden="true" />;
}

interface ButtonProps {
  variant?: 'primary' | 'secondary' | 'ghost' | 'danger';
  icon?: IconType;
  busy?: boolean;
  disabled?: boolean;
  type?: 'button' | 'submit';
  onClick?: () => void;
  title?: string;
  full?: boolean;
  small?: boolean;
  children?: ComponentChildren;
  /** The accessible name, when the visible text alone doesn't say what the button acts on. */
  label?: string;
  describedBy?: string;
  buttonRef?: Ref<HTMLButtonElement>;
  'data-test'?: string;
}

// A busy button stays focusable (aria-disabled, and its presses are ignored): a disabled one
// would drop the keyboard focus to the document's body while its command runs.
export function Button({ variant = 'secondary', icon: Icon, busy, disabled, type = 'button', onClick, title, full, small, children, label, describedBy, buttonRef, ...rest }: ButtonProps) {
  const cls = `btn btn-${variant}${full ? ' btn-full' : ''}${small ? ' btn-small' : ''}`;
  return (
    <button ref={buttonRef} type={type} class={cls} disabled={disabled && !busy} aria-disabled={busy ? 'true' : undefined} aria-busy={busy ? 'true' : undefined}
      aria-label={label} aria-describedby={describedBy} onClick={busy ? undefined : onClick} title={title} {...rest}>
      {busy ? <Spinner /> : Icon ? <Icon size={16} aria-hidden="true" /> : null}
      {children}
    </button>
  );
}

export function IconButton({ icon: Icon, label, onClick, busy, buttonRef }: { icon: IconType; label: string; onClick: () => void; busy?: boolean; buttonRef?: Ref<HTMLButtonElement> }) {
  return (
    <button ref={buttonRef} type="button" class="icon-btn" title={label} aria-label={label} onClick={busy ? undefined : onClick}
      aria-disabled={busy ? 'true' : undefined} aria-busy={busy ? 'true' : undefined}>
      {busy ? <Spinner /> : <Icon size={16} aria-hidden="true" />}
    </button>
  );
}

export function Card({ class: cls = '', children, style, test }: { class?: string; children?: ComponentChildren; style?: JSX.CSSProperties; test?: string }) {
  return <div class={`card ${cls}`} style={style} data-test={test}>{children}</div>;
}

export function Switch({ checked, label, disabled, onChange }: { checked: boolean; label: string; disabled?: boolean; onChange: (next: boolean) => void }) {
  return (
    <button type="button" role="switch" class="switch" aria-checked={checked ? 'true' : 'false'} aria-label={label} disabled={disabled} onClick={() => onChange(!checked)}>
      <span class="switch-knob" />
    </button>
  );
}

export function Badge({ tone = 'grey', children }: { tone?: 'grey' | 'amber' | 'red' | 'blue' | 'green'; children?: ComponentChildren }) {
  return <span class={`badge badge-${tone}`}>{children}</span>;
}

export function ErrorNote({ text }: { text: string }) {
  if (!text) return null;
  return <div role="alert" class="error-note selectable">{text}</div>;
}

export function PageHeader({ title, subtitle, actions }: { title: string; subtitle?: string; actions?: ComponentChildren }) {
  return (
    <div class="page-header">
      <div class="grow">
        <h1 class="page-title" tabIndex={-1}>{title}</h1>
        {subtitle ? <p class="text-sm muted">{subtitle}</p> : null}
      </div>
      {actions ? <div class="row">{actions}</div> : null}
    </div>
  );
}

export function EmptyState({ icon: Icon, title, text }: { icon: IconType; title: string; text?: string }) {
  return (
    <div class="empty-state">
      <Icon size={40} aria-hidden="true" />
      <p class="medium">{title}</p>
      {text ? <p class="text-sm muted">{text}</p> : null}
    </div>
  );
}

const TAB_STOPS = 'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href], [tabindex]:not([tabindex="-1"])';

/** The controls Tab stops at inside an element, in order. */
export function tabStops(root: Element): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TAB_STOPS)].filter((el) => el.tabIndex >= 0 && el.getClientRects().length > 0);
}

// A modal dialog element: the page behind it is inert while it is open. It takes the focus to
// its title, keeps Tab and Shift+Tab inside, and gives the focus back to what had it before.
export function Dialog({ title, onClose, children, footer }: { title: string; onClose: () => void; children?: ComponentChildren; footer?: ComponentChildren }) {
  const layer = useRef<HTMLDialogElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useLayoutEffect(() => {
    const dialog = layer.current;
    if (!dialog) return undefined;
    const opener = focusLost() ? null : (document.activeElement as HTMLElement | null);
    if (!dialog.open) dialog.showModal();
    heading.current?.focus();
    return () => {
      if (dialog.open) dialog.close();
      if (opener?.isConnected) opener.focus();
    };
  }, []);
  const keepTabInside = (event: KeyboardEvent) => {
    const dialog = layer.current;
    if (event.key !== 'Tab' || !dialog) return;
    const stops = tabStops(dialog);
    if (stops.length === 0) return;
    const active = document.activeElement;
    const first = stops[0];
    const last = stops[stops.length - 1];
    if (event.shiftKey && (active === first || active === heading.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  };
  return (
    <dialog ref={layer} class="dialog-layer" role="dialog" aria-modal="true" aria-label={title} onKeyDown={keepTabInside}
      onCancel={(event) => {
        // Escape: closed by the page's state, like every other way out
        event.preventDefault();
        close.current();
      }}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) close.current();
      }}>
      <div class="dialog">
        <div class="dialog-header">
          <h2 class="semibold" ref={heading} tabIndex={-1}>{title}</h2>
          <button type="button" class="dialog-close" aria-label="Close" onClick={() => close.current()}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <div class="dialog-body">{children}</div>
        {footer ? <div class="dialog-footer">{footer}</div> : null}
      </div>
    </dialog>
  );
}

/**
 * An inline confirmation: when it opens the focus goes to its safe choice (safe), Escape inside
 * it cancels, and when it closes without the focus having gone elsewhere the focus goes back to
 * the control that opened it (opener).
 */
export function useConfirmation() {
  const [open, setOpen] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  const safe = useRef<HTMLButtonElement>(null);
  const wasOpen = useRef(false);
  useLayoutEffect(() => {
    if (open) safe.current?.focus();
    else if (wasOpen.current && focusLost()) opener.current?.focus();
    wasOpen.current = open;
  }, [open]);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape' && open) {
      event.stopPropagation();
      setOpen(false);
    }
  };
  return { open, setOpen, opener, safe, onKeyDown };
}

/** Arrow keys, Home and End inside a radio group: the focus and the choice move together. */
export function radioKeys(event: KeyboardEvent): void {
  const group = event.currentTarget as HTMLElement;
  const radios = [...group.querySelectorAll<HTMLElement>('[role=radio]')];
  const at = radios.indexOf(event.target as HTMLElement);
  if (at < 0 || event.altKey || event.ctrlKey || event.metaKey) return;
  const n = radios.length;
  const to =
    event.key === 'ArrowRight' || event.key === 'ArrowDown' ? (at + 1) % n
    : event.key === 'ArrowLeft' || event.key === 'ArrowUp' ? (at - 1 + n) % n
    : event.key === 'Home' ? 0
    : event.key === 'End' ? n - 1
    : -1;
  if (to < 0) return;
  event.preventDefault();
  radios[to].focus();
  if (radios[to].getAttribute('aria-checked') !== 'true') radios[to].click();
}

/** One Tab stop per radio group: the checked radio, or the first when none is. */
export function radioTabIndex(checked: boolean, index: number, anyChecked: boolean): number {
  return checked || (!anyChecked && index === 0) ? 0 : -1;
}

export function Banner({ tone, icon: Icon, title, children, actions }: { tone: 'amber' | 'red'; icon: IconType; title: string; children?: ComponentChildren; actions?: ComponentChildren }) {
  return (
    <div class={`banner banner-${tone}`}>
      <Icon size={20} aria-hidden="true" />
      <div class="grow">
        <p class="semibold">{title}</p>
        <div class="banner-text text-sm">{children}</div>
        {actions ? <div class="banner-actions">{actions}</div> : null}
      </div>
    </div>
  );
}

/** The action pattern: one busy key and one error text per component. An action started while
 *  another runs takes the key over; whichever ends first clears it. */
export function useActions() {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState('');
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  async function run<T>(key: string, action: () => Promise<T>, onAnswer?: (answer: T) => void): Promise<void> {
    setBusy(key);
    setError('');
    try {
      const answer = await action();
      onAnswer?.(answer);
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    } finally {
      if (mounted.current) setBusy(null);
    }
  }

  return { busy, error, setError, run };
}
