// What the engine did lately, newest first, with relative times that stay current.

import { useEffect, useState } from 'preact/hooks';
import { ArrowDown, ArrowRight, ArrowUp, CircleX, History, Info, Trash2, TriangleAlert } from 'lucide-preact';
import { baseName, timeAgo } from '../format';
import { useStore } from '../store';
import { Card, EmptyState, PageHeader, type IconType } from '../ui/elements';
import { folderNameOf, parentsOf } from './Conflicts';

const KINDS: Record<string, [IconType, string]> = {
  up: [ArrowUp, 'accent-icon'],
  down: [ArrowDown, 'accent-icon'],
  move: [ArrowRight, 'grey-icon'],
  delete: [Trash2, 'grey-icon'],
  trash: [Trash2, 'grey-icon'],
  conflict: [TriangleAlert, 'amber-icon'],
  error: [CircleX, 'red-icon'],
};

const REFRESH_MS = 30_000;

export function ActivityPage() {
  const { snapshot } = useStore();
  const [, setTick] = useState(0);
  useEffect(() => {
    const timer = window.setInterval(() => setTick((n) => n + 1), REFRESH_MS);
    return () => window.clearInterval(timer);
  }, []);
  const entries = snapshot.status?.activity ?? [];
  const now = Date.now();
  return (
    <div class="page stack gap-4">
      <PageHeader title="Activity" subtitle="What Vesk Sync did recently." />
      {entries.length === 0 ? (
        <Card><EmptyState icon={History} title="Nothing yet" text="Uploads, downloads, moves and deletes show up here." /></Card>
      ) : (
        <Card class="rows" test="activity-list">
          {entries.map((entry, i) => {
            const [Icon, tone] = KINDS[entry.kind] ?? [Info, 'grey-icon'];
            const place = [folderNameOf(snapshot.pairs, entry.pair), ...parentsOf(entry.rel)].filter((part) => part !== '').join(' \u203a ');
            const second = [entry.rel !== '' ? entry.text : '', place].filter((part) => part !== '').join(' \u00b7 ');
            return (
              <div class="list-row activity-row" key={`${entry.at}/${i}`} data-kind={entry.kind}>
                <Icon size={16} class={tone} aria-hidden="true" />
                <div class="grow selectable">
                  <p class="text-sm truncate" title={entry.rel || undefined}>{entry.rel !== '' ? baseName(entry.rel) : entry.text}</p>
                  <p class="text-xs muted truncate">{second}</p>
                </div>
                <span class="text-xs muted when">{timeAgo(entry.at, now)}</span>
              </div>
            );
          })}
        </Card>
      )}
    </div>
  );
}
