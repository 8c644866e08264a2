// The notices of the Overview that need the user: held folders and an update.

import { Download, ExternalLink, TriangleAlert } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { baseName, countOf, formatSize, serverPathLabel } from '../format';
import { errorText, splitNotes, updatePercent } from '../text';
import type { PairStatus, Snapshot, UpdateStatus } from '../types';
import { Banner, Button, ErrorNote, Spinner } from '../ui/elements';

interface HoldProps {
  pair: PairStatus;
  busy: string | null;
  act: (key: string, action: () => Promise<unknown>) => void;
}

export function HoldBanner({ pair, busy, act }: HoldProps) {
  const name = baseName(pair.localPath);
  const hold = pair.hold;
  if (!hold) return null;
  if (hold.kind === 'deletes') {
    const restore = `restore:${pair.id}`;
    const remove = `delete:${pair.id}`;
    return (
      <Banner tone="amber" icon={TriangleAlert} title={`${countOf(hold.count ?? 0, 'file')} deleted from ${name}`}
        actions={<>
          <Button busy={busy === restore} label={`Restore them here: ${name}`} onClick={() => act(restore, () => bridge.resolveDeletes(pair.id, 'restore'))}>Restore them here</Button>
          <Button variant="danger" busy={busy === remove} label={`Delete them in Vesk too: ${name}`} onClick={() => act(remove, () => bridge.resolveDeletes(pair.id, 'delete'))}>Delete them in Vesk too</Button>
        </>}>
        That's a lot at once, so syncing this folder is paused in case it was a mistake. Deleting them in Vesk moves them to its recycle bin.
      </Banner>
    );
  }
  if (hold.kind === 'localMissing') {
    return (
      <Banner tone="amber" icon={TriangleAlert} title={`${name} is missing`}>
        <span class="selectable">{pair.localPath}</span> can't be found. If it's on a drive that's unplugged, plug it back in and syncing resumes by itself. Nothing is deleted in Vesk meanwhile.
      </Banner>
    );
  }
  const reconnect = `reconnect:${pair.id}`;
  return (
    <Banner tone="amber" icon={TriangleAlert} title={`${name}'s folder was removed from Vesk`}
      actions={<Button variant="primary" busy={busy === reconnect} label={`Upload this folder again: ${name}`} onClick={() => act(reconnect, () => bridge.reconnectPair(pair.id))}>Upload this folder again</Button>}>
      {serverPathLabel(pair.remotePath)} no longer exists on the server, so this folder is paused. Your files here are untouched. Upload them again, or remove the folder on the Folders page.
    </Banner>
  );
}

/** The install action that the update banner and the update row each have of their own. */
export function useInstall(): { error: string; install: () => void } {
  const [error, setError] = useState('');
  const install = () => {
    setError('');
    bridge.installUpdate().catch((failure) => setError(errorText(failure)));
  };
  return { error, install };
}

function downloadText(update: Extract<UpdateStatus, { state: 'downloading' }>): string {
  const pct = updatePercent(update.done, update.total);
  if (pct === null) return formatSize(update.done);
  return `${pct}% \u00b7 ${formatSize(update.done)} of ${formatSize(update.total ?? 0)}`;
}

export function UpdateBanner({ snapshot }: { snapshot: Snapshot }) {
  const { error, install } = useInstall();
  const update = snapshot.update;
  if (update.state !== 'available' && update.state !== 'downloading' && update.state !== 'installing') {
    return <ErrorNote text={error} />;
  }
  const notes = update.state === 'available' ? splitNotes(update.notes ?? '') : null;
  const title =
    update.state === 'available' ? `Vesk Sync ${update.version} is available`
    : update.state === 'downloading' ? `Downloading Vesk Sync ${update.version}\u2026`
    : `Installing Vesk Sync ${update.version}\u2026`;
  const pct = update.state === 'downloading' ? updatePercent(update.done, update.total) : null;
  return (
    <div class="stack gap-2">
      <div class="update-box" data-test="update-banner">
        <Download size={20} class="accent-icon" aria-hidden="true" />
        <div class="grow stack gap-1">
          <p class="semibold">{title}</p>
          {notes && notes.text ? <p class="text-sm update-notes selectable">{notes.text}</p> : null}
          <p class="text-sm update-text tabular">
            {update.state === 'available' ? `You have ${snapshot.version}. Syncing pauses for a moment while it installs.`
            : update.state === 'downloading' ? downloadText(update)
            : 'Vesk Sync restarts by itself in a moment.'}
          </p>
          {update.state === 'downloading' ? (
            <div class="bar-track bar-6 update-track" role="progressbar" aria-label={title} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct ?? undefined}>
              {pct === null ? <div class="bar-fill bar-pulse" /> : <div class="bar-fill update-fill" style={{ width: `${pct}%` }} />}
            </div>
          ) : null}
          {update.state === 'available' ? (
            <div class="banner-actions">
              {notes?.url ? <Button variant="ghost" icon={ExternalLink} onClick={() => void bridge.openExternal(notes.url as string).catch(() => undefined)}>What's new</Button> : null}
              <Button variant="primary" icon={Download} onClick={install}>Update now</Button>
            </div>
          ) : null}
        </div>
        {update.state === 'installing' ? <Spinner size={20} class="accent-icon" /> : null}
      </div>
      <ErrorNote text={error} />
    </div>
  );
}
