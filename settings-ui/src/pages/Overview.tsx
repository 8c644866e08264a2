// The first page after every sign-in: status with Pause and Sync now, the pass or file in flight,
// notices that need the user, and the folders at a glance.

import { ExternalLink, FolderPlus, HardDrive, HardDriveUpload, Pause, Play, RefreshCw, RotateCcw, ServerOff, TriangleAlert } from 'lucide-preact';
import { bridge } from '../bridge';
import { addressLabel, baseName, countOf, serverPathLabel, sortPairs, timeAgo } from '../format';
import { LogoTile } from '../logo/LogoTile';
import { pairStatusView, progressFolder, progressShown, progressTitle } from '../progress';
import { isSnapshot, useStore } from '../store';
import type { PageId, Progress, Snapshot, Transfer } from '../types';
import { Banner, Button, Card, ErrorNote, useActions } from '../ui/elements';
import { ProgressBar, ProgressCard, StatusLine, TransferCard } from '../ui/status';
import { HoldBanner, UpdateBanner } from './Banners';
import { folderNameOf } from './Conflicts';

const TITLES: Record<string, string> = {
  starting: 'Starting\u2026',
  idle: 'Up to date',
  syncing: 'Syncing',
  paused: 'Paused',
  attention: 'Needs your attention',
  offline: 'Offline',
  error: 'Something went wrong',
};

interface Props {
  transfer: Transfer | null;
  progress: Progress | null;
  go: (page: PageId) => void;
}

function headline(snapshot: Snapshot, shown: Progress | null, transfer: Transfer | null, now: number) {
  const status = snapshot.status;
  if (!status && snapshot.startError) {
    return { title: TITLES.error, subtitle: `Couldn't start syncing: ${snapshot.startError}`, tone: 'error', spinning: false };
  }
  const state = status?.state ?? 'starting';
  const moving = transfer !== null || shown !== null;
  const ready = snapshot.pairs.length === 0 && (state === 'idle' || state === 'starting');
  let title: string;
  if (status?.signedOut) title = 'Signed out';
  else if (moving) title = 'Syncing';
  else if (ready) title = 'Ready to sync';
  else title = TITLES[state] ?? state;

  let subtitle: string;
  if (status?.signedOut) subtitle = status.detail;
  else if (shown) subtitle = progressTitle(shown, progressFolder(shown, snapshot.pairs));
  else if (transfer) subtitle = `${transfer.upload ? 'Uploading ' : 'Downloading '}${baseName(transfer.rel)}`;
  else if (ready) subtitle = `Signed in to ${addressLabel(snapshot.serverUrl)}. Add a folder to start.`;
  else if (state === 'idle') subtitle = status?.lastSync != null ? `Last synced ${timeAgo(status.lastSync, now)}` : 'Everything is in sync';
  else if (state === 'syncing') subtitle = 'Syncing changes\u2026';
  else subtitle = status ? status.detail : 'Connecting to Vesk\u2026';
  // A detail that only repeats the title ("Paused" under "Paused") says nothing more.
  if (subtitle.trim().toLowerCase() === title.toLowerCase()) subtitle = '';

  // Signed out reads as the red banner beside it does.
  const tone = status?.signedOut ? 'error' : moving ? 'syncing' : state;
  return { title, subtitle, tone, spinning: moving || state === 'syncing' };
}

function FolderSummary({ snapshot, progress, now }: { snapshot: Snapshot; progress: Progress | null; now: number }) {
  const several = snapshot.pairs.length >= 2;
  return (
    <Card class="rows" test="folder-summary">
      {sortPairs(snapshot.pairs).map((pair) => {
        const view = pairStatusView(pair, snapshot, progress, now);
        const Icon = pair.mode === 'backup' ? HardDriveUpload : HardDrive;
        return (
          <button type="button" key={pair.id} class="folder-row" title="Open folder" onClick={() => void bridge.openLocal(pair.id).catch(() => undefined)}>
            <div class="row">
              <Icon size={20} class="quiet-icon" aria-hidden="true" />
              <div class="grow">
                <p class="medium truncate">{baseName(pair.localPath)}</p>
                <p class="text-xs muted truncate">{`${serverPathLabel(pair.remotePath)} \u00b7 ${pair.mode === 'backup' ? 'Back up only' : 'Two-way'}`}</p>
              </div>
              <div class="summary-status">
                <StatusLine view={view} withDetail={false} />
              </div>
            </div>
            {view.fraction !== undefined && several ? <div class="summary-bar"><ProgressBar fraction={view.fraction} label={`Sync progress of ${baseName(pair.localPath)}`} /></div> : null}
          </button>
        );
      })}
    </Card>
  );
}

export function OverviewPage({ transfer, progress, go }: Props) {
  const { snapshot, replace } = useStore();
  const { busy, error, run } = useActions();
  const now = Date.now();
  const shown = progressShown(progress, now) ? progress : null;
  const status = snapshot.status;
  const head = headline(snapshot, shown, transfer, now);
  const act = (key: string, action: () => Promise<unknown>) =>
    void run(key, action, (answer) => {
      if (isSnapshot(answer)) replace(answer);
    });
  const conflicts = status?.conflicts ?? [];
  const problems = status?.problems ?? [];
  const signedOut = status?.signedOut === true;
  const severalPairs = snapshot.pairs.length >= 2;

  return (
    <div class="page stack gap-4">
      <Card class="status-card" test="status-card">
        <LogoTile size={64} spinning={head.spinning} />
        <div class="grow status-text">
          <div class="row" role="status" aria-atomic="true">
            <span class={`dot tone-${head.tone}`} data-test="status-dot" />
            <h1 class="text-lg semibold truncate tight" tabIndex={-1}>{head.title}</h1>
          </div>
          {head.subtitle ? <p class="text-sm muted clamp-2 selectable" title={head.subtitle} data-test="status-detail">{head.subtitle}</p> : null}
        </div>
        <div class="row status-buttons">
          {snapshot.paused ? (
            <Button icon={Play} label="Resume syncing" busy={busy === 'pause'} disabled={signedOut} onClick={() => act('pause', () => bridge.setPaused(false))}>Resume</Button>
          ) : (
            <Button icon={Pause} label="Pause syncing" busy={busy === 'pause'} disabled={signedOut} onClick={() => act('pause', () => bridge.setPaused(true))}>Pause</Button>
          )}
          {!status && snapshot.startError ? (
            <Button icon={RotateCcw} label="Retry syncing" busy={busy === 'retry'} onClick={() => act('retry', () => bridge.retryStart())}>Retry</Button>
          ) : (
            <Button icon={RefreshCw} busy={busy === 'sync'} disabled={signedOut || snapshot.paused || snapshot.pairs.length === 0}
              onClick={() => act('sync', () => bridge.syncNow())}>Sync now</Button>
          )}
        </div>
      </Card>
      <ErrorNote text={error} />

      {shown ? (
        <ProgressCard progress={shown} transfer={transfer} folder={progressFolder(shown, snapshot.pairs)} />
      ) : transfer ? (
        <TransferCard transfer={transfer} />
      ) : null}

      {status?.signedOut ? (
        <Banner tone="red" icon={ServerOff} title="Vesk Sync was signed out"
          actions={<Button variant="primary" busy={busy === 'signout'} onClick={() => act('signout', () => bridge.signOut())}>Sign in again</Button>}>
          The server no longer accepts this computer's sign-in (it may have been removed in Vesk's Computer area). Nothing syncs until you sign in again.
        </Banner>
      ) : null}

      {(status?.pairs ?? []).filter((p) => p.hold).map((p) => <HoldBanner key={p.id} pair={p} busy={busy} act={act} />)}

      {conflicts.length > 0 ? (
        <Banner tone="amber" icon={TriangleAlert} title={countOf(conflicts.length, 'conflict')}
          actions={<>
            <Button label={`Details of the ${countOf(conflicts.length, 'conflict')}`} onClick={() => go('conflicts')}>Details</Button>
            <Button variant="primary" icon={ExternalLink} busy={busy === 'web'} onClick={() => act('web', () => bridge.openWeb('/conflicts'))}>Resolve in Vesk</Button>
          </>}>
          These files were changed here and on another device. They're left untouched and paused until you choose which version to keep.
        </Banner>
      ) : null}

      {problems.length > 0 ? (
        <Card class="problems" test="problems">
          <p class="text-sm semibold" id="problems-title">{`${countOf(problems.length, 'item')} can't sync`}</p>
          {/* focusable, so the keyboard can scroll a long list */}
          <ul class="problem-list" tabIndex={0} aria-labelledby="problems-title">
            {problems.map((p, i) => (
              <li key={`${p.pair}/${p.rel}/${i}`} class="problem selectable">
                <p class="text-sm medium truncate" title={p.rel}>{p.rel}</p>
                {severalPairs ? <p class="text-xs muted truncate" data-test="problem-folder">{`In ${folderNameOf(snapshot.pairs, p.pair)}`}</p> : null}
                <p class="text-sm muted truncate" title={p.reason}>{p.reason}</p>
              </li>
            ))}
          </ul>
        </Card>
      ) : null}

      <UpdateBanner snapshot={snapshot} />

      {snapshot.pairs.length === 0 ? (
        <Card class="choose-folder">
          <FolderPlus size={32} class="accent-icon" aria-hidden="true" />
          <div class="grow">
            <p class="medium">Choose a folder to sync</p>
            <p class="text-sm explain">Desktop, Documents, Pictures or any folder. It appears in Vesk under Computer, shared by every computer that syncs it.</p>
          </div>
          <Button variant="primary" onClick={() => go('folders')}>Add a folder</Button>
        </Card>
      ) : (
        <FolderSummary snapshot={snapshot} progress={progress} now={now} />
      )}
    </div>
  );
}
