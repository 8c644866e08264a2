// The page elements every page uses, and the action pattern that drives their buttons.

import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { LoaderCircle, X, type LucideIcon } from 'lucide-preact';
import { errorText } from '../text';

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
  'data-test'?: string;
}

export function Button({ variant = 'secondary', icon: Icon, busy, disabled, type = 'button', onClick, title, full, small, children, ...rest }: ButtonProps) {
  const cls = `btn btn-${variant}${full ? ' btn-full' : ''}${small ? ' btn-small' : ''}`;
  return (
    <button type={type} class={cls} disabled={disabled || busy} aria-busy={busy ? 'true' : undefined} onClick={onClick} title={title} {...rest}>
      {busy ? <Spinner /> : Icon ? <Icon size={16} aria-hidden="true" /> : null}
      {children}
    </button>
  );
}

export function IconButton({ icon: Icon, label, onClick, busy }: { icon: IconType; label: string; onClick: () => void; busy?: boolean }) {
  return (
    <button type="button" class="icon-btn" title={label} aria-label={label} onClick={onClick} disabled={busy} aria-busy={busy ? 'true' : undefined}>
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
        <h1 class="page-title">{title}</h1>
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

export function Dialog({ title, onClose, children, footer }: { title: string; onClose: () => void; children?: ComponentChildren; footer?: ComponentChildren }) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div
      class="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div class="dialog" role="dialog" aria-modal="true" aria-label={title}>
        <div class="dialog-header">
          <h2 class="semibold">{title}</h2>
          <button type="button" class="dialog-close" aria-label="Close" onClick={onClose}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <div class="dialog-body">{children}</div>
        {footer ? <div class="dialog-footer">{footer}</div> : null}
      </div>
    </div>
  );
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
