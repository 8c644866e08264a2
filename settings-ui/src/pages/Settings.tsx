// Account, general settings and About.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Check, Download, ExternalLink, FileText, LogOut, RefreshCw } from 'lucide-preact';
import { bridge } from '../bridge';
import { timeAgo } from '../format';
import { useStore } from '../store';
import { errorText, updatePercent } from '../text';
import type { Accent, Order, Snapshot } from '../types';
import { Button, Card, ErrorNote, PageHeader, Switch, radioKeys, radioTabIndex, useConfirmation } from '../ui/elements';
import { useInstall } from './Banners';

export const ACCENTS: { id: Accent; label: string; swatch: string }[] = [
  { id: 'blue', label: 'Blue', swatch: '#218ce8' },
  { id: 'green', label: 'Green', swatch: '#2ea33d' },
  { id: 'orange', label: 'Orange', swatch: '#ce6a04' },
  { id: 'red', label: 'Red', swatch: '#e1514e' },
  { id: 'purple', label: 'Purple', swatch: '#9b6ae4' },
];

function SettingRow({ title, text, children, test }: { title: ComponentChildren; text?: ComponentChildren; children?: ComponentChildren; test?: string }) {
  return (
    <div class="setting-row" data-test={test}>
      <div class="grow">
        <p class="text-sm medium truncate">{title}</p>
        {text ? <div class="text-sm muted">{text}</div> : null}
      </div>
      <div class="row">{children}</div>
    </div>
  );
}

function Section({ title, children }: { title: string; children: ComponentChildren }) {
  return (
    <section class="stack gap-2">
      <h2 class="section-title">{title}</h2>
      <Card class="rows">{children}</Card>
    </section>
  );
}

function AccentPicker({ setError }: { setError: (text: string) => void }) {
  const { snapshot, replace } = useStore();
  const current = snapshot.accent ?? 'blue';
  // The accent being saved shows until its answer, then the snapshot's again. (Following the
  // snapshot in an effect let a late effect undo a newer pick made with the arrow keys.)
  const [pending, setPending] = useState<Accent | null>(null);
  const latest = useRef<Accent | null>(null);
  const shown = pending ?? current;

  const pick = (accent: Accent) => {
    if (accent === shown) return;
    setError('');
    latest.current = accent;
    setPending(accent);
    document.documentElement.setAttribute('data-accent', accent);
    bridge.setAccent(accent).then((answer) => {
      replace(answer);
      if (latest.current === accent) {
        latest.current = null;
        setPending(null);
      }
    }, (failure) => {
      setError(errorText(failure));
      if (latest.current !== accent) return; // a newer pick is on its way
      latest.current = null;
      setPending(null);
      document.documentElement.setAttribute('data-accent', current);
    });
  };
  return (
    <div class="row swatches" role="radiogroup" aria-label="Accent colour" onKeyDown={radioKeys}>
      {ACCENTS.map(({ id, label, swatch }, index) => (
        <button type="button" key={id} role="radio" aria-checked={shown === id ? 'true' : 'false'} aria-label={label} title={label}
          tabIndex={radioTabIndex(shown === id, index, true)} class="swatch" style={{ background: swatch, '--swatch': swatch }} onClick={() => pick(id)}>
          {shown === id ? <Check size={16} color="#fff" aria-hidden="true" /> : null}
        </button>
      ))}
    </div>
  );
}

const UPDATE_TEXT = (s: Snapshot): string => {
  const u = s.update;
  switch (u.state) {
    case 'checking': return 'Checking for updates\u2026';
    case 'upToDate': return `Up to date \u00b7 checked ${timeAgo(u.checkedAt)}`;
    case 'available': return `Version ${u.version} is available`;
    case 'downloading': {
      const pct = updatePercent(u.done, u.total);
      return pct === null ? `Downloading ${u.version}\u2026` : `Downloading ${u.version} \u00b7 ${pct}%`;
    }
    case 'installing': return `Installing ${u.version}\u2026`;
    case 'failed': return u.version ? `Couldn't install ${u.version}: ${u.message}` : `Couldn't check for updates: ${u.message}`;
    default: return 'Updates come from your Vesk server.';
  }
};

function UpdateRow() {
  const { snapshot, replace } = useStore();
  const { error, install } = useInstall();
  const [checkError, setCheckError] = useState('');
  const state = snapshot.update.state;
  const check = () => {
    setCheckError('');
    bridge.checkUpdate().then(replace, (failure) => setCheckError(errorText(failure)));
  };
  return (
    <div class="update-row" data-test="update-row">
      <SettingRow title={`Vesk Sync ${snapshot.version}`}
        text={<span class={`selectable${state === 'failed' ? ' failed-text' : ''}`}>{UPDATE_TEXT(snapshot)}</span>}>
        {state === 'available' ? (
          <Button variant="primary" icon={Download} onClick={install}>Update now</Button>
        ) : (
          <Button variant="ghost" icon={RefreshCw} busy={state === 'checking'} disabled={state === 'downloading' || state === 'installing'} onClick={check}>
            Check for updates
          </Button>
        )}
      </SettingRow>
      {error || checkError ? <div class="row-note"><ErrorNote text={error || checkError} /></div> : null}
    </div>
  );
}

export function SettingsPage() {
  const { snapshot, replace } = useStore();
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const confirm = useConfirmation();
  const [signingOut, setSigningOut] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    bridge.getAutostart().then((on) => live && setAutostart(on === true), () => live && setAutostart(false));
    return () => void (live = false);
  }, []);

  const toggleAutostart = (enabled: boolean) => {
    setError('');
    bridge.setAutostart(enabled).then((on) => setAutostart(on === true), (failure) => setError(errorText(failure)));
  };
  const chooseOrder = (order: Order) => {
    setError('');
    bridge.setOrder(order).then(replace, (failure) => setError(errorText(failure)));
  };
  const signOut = () => {
    setSigningOut(true);
    setError('');
    bridge.signOut().then(replace, (failure) => {
      setError(errorText(failure));
      setSigningOut(false);
    });
  };

  return (
    <div class="page stack gap-6">
      <div class="stack gap-2">
        <PageHeader title="Settings" />
        <ErrorNote text={error} />
      </div>
      <Section title="Account">
        <SettingRow title={snapshot.username} text={<span class="selectable">{snapshot.serverUrl}</span>}>
          <Button variant="ghost" icon={ExternalLink} onClick={() => void bridge.openWeb('/computers').catch((f) => setError(errorText(f)))}>Open Vesk</Button>
        </SettingRow>
        <SettingRow title="Accent colour" text="For buttons and highlights, here, in Vesk and in the apps.">
          <AccentPicker setError={setError} />
        </SettingRow>
        <div onKeyDown={confirm.onKeyDown}>
          <SettingRow title="This computer" text={`Shown in Vesk as \u201c${snapshot.deviceName}\u201d.`}>
            {confirm.open ? (
              <>
                <Button variant="danger" busy={signingOut} describedBy="signout-note" onClick={signOut}>Sign out</Button>
                <Button variant="ghost" buttonRef={confirm.safe} describedBy="signout-note" onClick={() => confirm.setOpen(false)}>Cancel</Button>
              </>
            ) : (
              <Button icon={LogOut} buttonRef={confirm.opener} onClick={() => confirm.setOpen(true)}>Sign out…</Button>
            )}
          </SettingRow>
          {confirm.open ? (
            <p class="text-xs muted row-note" id="signout-note">Syncing stops and this computer's sign-in is revoked. Your files and folder settings stay; sign in again to carry on.</p>
          ) : null}
        </div>
      </Section>
      <Section title="General">
        <SettingRow title="Start Vesk Sync when you sign in" text="Runs quietly in the notification area and keeps your folders in sync.">
          <Switch checked={autostart === true} label="Start Vesk Sync when you sign in" disabled={autostart === null} onChange={toggleAutostart} />
        </SettingRow>
        <SettingRow title="Files first" text="Which files go first in a long sync, after their folders are made.">
          <select class="select text-sm" aria-label="Files first" value={snapshot.order}
            onChange={(event) => {
              const select = event.currentTarget;
              const order = select.value as Order;
              select.value = snapshot.order;
              chooseOrder(order);
            }}>
            <option value="path">Folder by folder</option>
            <option value="newest">Newest first</option>
            <option value="smallest">Smallest first</option>
          </select>
        </SettingRow>
      </Section>
      <Section title="About">
        <UpdateRow />
        <SettingRow title="Settings and logs" text={<span class="selectable">{snapshot.stateDir}</span>}>
          <Button variant="ghost" icon={FileText} onClick={() => void bridge.openLogs().catch((f) => setError(errorText(f)))}>Open log folder</Button>
        </SettingRow>
      </Section>
    </div>
  );
}
