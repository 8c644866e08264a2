// The Folders page: one card per folder pair with its status and controls, and the add form.

import { useLayoutEffect, useRef } from 'preact/hooks';
import { ArrowLeftRight, ArrowRight, FolderOpen, FolderPlus, FolderUp, Pause, Play, Trash2 } from 'lucide-preact';
import { bridge } from '../bridge';
import { baseName, serverPathLabel, sortPairs } from '../format';
import { pairStatusView } from '../progress';
import { useStore } from '../store';
import { errorText } from '../text';
import type { Mode, PairConfig, Progress } from '../types';
import { Badge, Button, Card, EmptyState, ErrorNote, IconButton, PageHeader, Spinner, useActions, useConfirmation } from '../ui/elements';
import { focusLost } from '../ui/focus';
import { ProgressBar, StatusLine } from '../ui/status';
import { AddFolderForm } from './AddFolderForm';

function FolderCard({ pair, progress }: { pair: PairConfig; progress: Progress | null }) {
  const { snapshot, replace } = useStore();
  const { busy, error, setError, run } = useActions();
  const confirm = useConfirmation();
  const view = pairStatusView(pair, snapshot, progress, Date.now());
  const name = baseName(pair.localPath);
  const backup = pair.mode === 'backup';

  return (
    <Card class="folder-card" test="folder-card">
      <div class="row top">
        {backup ? <FolderUp size={20} class="accent-icon" aria-hidden="true" /> : <FolderOpen size={20} class="accent-icon" aria-hidden="true" />}
        <div class="grow stack gap-1">
          <div class="row">
            <p class="medium truncate">{name}</p>
            {backup ? <Badge tone="blue">Backup only</Badge> : null}
          </div>
          <StatusLine view={view} withDetail />
          <p class="text-xs muted truncate selectable" title={pair.localPath}>{pair.localPath}</p>
          <p class="row text-xs path-line">
            {backup
              ? <ArrowRight size={14} class="quiet-icon" aria-label="backs up to" />
              : <ArrowLeftRight size={14} class="quiet-icon" aria-label="syncs with" />}
            <span class="truncate selectable">{serverPathLabel(pair.remotePath)}</span>
          </p>
          {view.fraction !== undefined ? <ProgressBar fraction={view.fraction} label={`Sync progress of ${name}`} /> : null}
        </div>
        <div class="row gap-1 card-buttons">
          {/* each names its folder: the cards' buttons are otherwise alike */}
          <IconButton icon={FolderOpen} label={`Open folder: ${name}`} onClick={() => {
            setError('');
            bridge.openLocal(pair.id).catch((failure) => setError(errorText(failure)));
          }} />
          {pair.paused ? (
            <IconButton icon={Play} label={`Resume this folder: ${name}`} busy={busy === 'pause'} onClick={() => void run('pause', () => bridge.updatePair(pair.id, null, false), replace)} />
          ) : (
            <IconButton icon={Pause} label={`Pause this folder: ${name}`} busy={busy === 'pause'} onClick={() => void run('pause', () => bridge.updatePair(pair.id, null, true), replace)} />
          )}
          <IconButton icon={Trash2} label={`Stop syncing this folder: ${name}`} buttonRef={confirm.opener} onClick={() => confirm.setOpen(true)} />
        </div>
      </div>
      <div class="row mode-row">
        <span class="text-sm muted">Mode</span>
        {/* aria-disabled while the change runs, so the select keeps the focus */}
        <select class="select text-sm" aria-label={`Mode: ${name}`} value={pair.mode} aria-disabled={busy === 'mode' ? 'true' : undefined}
          onChange={(event) => {
            const select = event.currentTarget;
            const mode = select.value as Mode;
            select.value = pair.mode; // shows the new mode once the answer says so
            if (busy !== 'mode') void run('mode', () => bridge.updatePair(pair.id, mode, null), replace);
          }}>
          <option value="two-way">Two-way sync</option>
          <option value="backup">Back up only</option>
        </select>
        {busy === 'mode' ? <Spinner size={14} class="quiet-icon" /> : null}
      </div>
      {confirm.open ? (
        <div class="inset confirm" onKeyDown={confirm.onKeyDown}>
          <p class="text-sm" id={`confirm-${pair.id}`}>Stop syncing <span class="medium">{name}</span>? The files stay where they are, both on this computer and in Vesk.</p>
          <div class="row">
            <Button variant="danger" busy={busy === 'remove'} label={`Stop syncing ${name}`} describedBy={`confirm-${pair.id}`}
              onClick={() => void run('remove', () => bridge.removePair(pair.id), replace)}>Stop syncing</Button>
            <Button variant="ghost" buttonRef={confirm.safe} describedBy={`confirm-${pair.id}`} onClick={() => confirm.setOpen(false)}>Cancel</Button>
          </div>
        </div>
      ) : null}
      <ErrorNote text={error} />
    </Card>
  );
}

export function FoldersPage({ progress, adding, setAdding }: { progress: Progress | null; adding: boolean; setAdding: (open: boolean) => void }) {
  const { snapshot } = useStore();
  // The closed form gives the focus back to "Add folder".
  const addButton = useRef<HTMLButtonElement>(null);
  const wasAdding = useRef(adding);
  useLayoutEffect(() => {
    if (wasAdding.current && !adding && focusLost()) addButton.current?.focus();
    wasAdding.current = adding;
  }, [adding]);
  return (
    <div class="page stack gap-4">
      <PageHeader title="Folders" subtitle="Folders on this computer and where they live in Vesk."
        actions={adding ? null : <Button variant="primary" icon={FolderPlus} buttonRef={addButton} onClick={() => setAdding(true)}>Add folder</Button>} />
      <div class="stack gap-3">
        {adding ? <AddFolderForm onClose={() => setAdding(false)} /> : null}
        {snapshot.pairs.length === 0 && !adding ? (
          <Card><EmptyState icon={FolderPlus} title="No folders yet" text="Add a folder to start syncing it with Vesk." /></Card>
        ) : (
          sortPairs(snapshot.pairs).map((pair) => <FolderCard key={pair.id} pair={pair} progress={progress} />)
        )}
      </div>
    </div>
  );
}
