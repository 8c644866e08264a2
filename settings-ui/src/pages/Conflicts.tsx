// Files changed here and on another device, waiting for the user's choice in Vesk.

import { CircleCheck, ExternalLink, FileWarning, FolderSearch } from 'lucide-preact';
import { bridge } from '../bridge';
import { baseName } from '../format';
import { useStore } from '../store';
import { Button, Card, EmptyState, ErrorNote, PageHeader, useActions } from '../ui/elements';
import type { PairConfig } from '../types';

export function folderNameOf(pairs: readonly PairConfig[], id: string): string {
  const pair = pairs.find((p) => p.id === id);
  return pair ? baseName(pair.localPath) : '';
}

/** The folders above a file: its rel's parents. */
export function parentsOf(rel: string): string[] {
  return rel.split('/').filter((part) => part !== '').slice(0, -1);
}

/** Where a conflicted file is: its folder, then the folders above it. */
function placeOf(pairs: readonly PairConfig[], c: { pair: string; rel: string }): string {
  return [folderNameOf(pairs, c.pair), ...parentsOf(c.rel)].filter((part) => part !== '').join(' \u203a ');
}

export function ConflictsPage() {
  const { snapshot } = useStore();
  const { error, run } = useActions();
  const conflicts = snapshot.status?.conflicts ?? [];
  return (
    <div class="page stack gap-4">
      <PageHeader title="Conflicts" subtitle="Files changed here and on another device since they last synced."
        actions={conflicts.length > 0
          ? <Button variant="primary" icon={ExternalLink} onClick={() => void run('web', () => bridge.openWeb('/conflicts'))}>Resolve in Vesk</Button>
          : null} />
      <ErrorNote text={error} />
      {conflicts.length === 0 ? (
        <Card><EmptyState icon={CircleCheck} title="No conflicts" text="If a file is changed in two places before it syncs, it shows up here." /></Card>
      ) : (
        <>
          <p class="text-sm explain">Nothing is overwritten. Each file stays as it is on this computer and in Vesk, and stops syncing until you choose a version in Vesk: keep this computer's, keep Vesk's, or keep both.</p>
          <Card class="rows" test="conflict-list">
            {conflicts.map((c, i) => (
              <div class="list-row" key={`${c.pair}/${c.rel}/${i}`}>
                <FileWarning size={20} class="amber-icon" aria-hidden="true" />
                <div class="grow selectable">
                  <p class="medium truncate" title={baseName(c.rel)}>{baseName(c.rel)}</p>
                  <p class="text-sm muted truncate" title={placeOf(snapshot.pairs, c)}>{placeOf(snapshot.pairs, c)}</p>
                </div>
                <Button variant="ghost" icon={FolderSearch} label={`Show in folder: ${baseName(c.rel)}`} onClick={() => void run('show', () => bridge.openLocal(c.pair, c.rel))}>Show in folder</Button>
              </div>
            ))}
          </Card>
        </>
      )}
    </div>
  );
}
