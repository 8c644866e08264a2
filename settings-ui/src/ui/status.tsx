// The engine's work on screen: the running pass, the file in flight and each folder's status line.

import { useRef } from 'preact/hooks';
import { ArrowDown, ArrowUp, FolderPlus, RefreshCw } from 'lucide-preact';
import { baseName, formatSize } from '../format';
import { noSamples, progressFigures, progressTitle, type PairView, type Samples } from '../progress';
import type { Progress, Transfer } from '../types';
import { Card } from './elements';

/** label: what the bar measures, for screen readers. */
export function ProgressBar({ fraction, label, height = 4, fast = false }: { fraction: number; label: string; height?: 4 | 6; fast?: boolean }) {
  const width = Math.max(0, Math.min(100, fraction * 100));
  return (
    <div class={`bar-track bar-${height}${fast ? ' bar-fast' : ''}`} role="progressbar" aria-label={label} aria-valuenow={Math.floor(width)} aria-valuemin={0} aria-valuemax={100}>
      <div class="bar-fill" style={{ width: `${width}%` }} />
    </div>
  );
}

function upperFirst(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function StatusLine({ view, withDetail }: { view: PairView; withDetail: boolean }) {
  let text = view.text;
  if (view.fraction !== undefined) text += ` \u00b7 ${Math.floor(view.fraction * 100)}%`;
  if (withDetail && view.detail) text += ` \u00b7 ${view.detail}`;
  const tip = !withDetail && view.detail ? upperFirst(view.detail) : undefined;
  const colour = view.tone === 'attention' ? ' text-attention' : view.tone === 'offline' ? ' text-offline' : '';
  return (
    <div class={`status-line${colour}`} title={tip} data-tone={view.tone}>
      <span class={`dot tone-${view.tone}`} />
      <span class="truncate">{text}</span>
    </div>
  );
}

function FileLine({ transfer }: { transfer: Transfer }) {
  const Arrow = transfer.upload ? ArrowUp : ArrowDown;
  return (
    <div class="row text-xs muted file-line">
      <Arrow size={14} class="accent-icon" aria-hidden="true" />
      <span class="truncate grow">{baseName(transfer.rel)}</span>
      <span class="tabular">{`${formatSize(transfer.done)} of ${formatSize(transfer.total)}`}</span>
    </div>
  );
}

const BIG_FILE = 8_388_608;

export function ProgressCard({ progress, transfer, folder }: { progress: Progress; transfer: Transfer | null; folder: string | null }) {
  const samples = useRef<Samples>(noSamples);
  const figures = progressFigures(progress, Date.now(), samples.current);
  samples.current = figures.samples;
  const file = transfer && transfer.pair === progress.pair && transfer.total >= BIG_FILE ? transfer : null;
  const title = progressTitle(progress, folder);
  const Icon =
    progress.phase === 'checking' ? RefreshCw
    : progress.phase === 'folders' ? FolderPlus
    : progress.phase === 'syncing' && progress.downloads === progress.total ? ArrowDown
    : ArrowUp;
  return (
    <Card class="progress-card" test="progress-card">
      <div class="row">
        <Icon size={16} class="accent-icon" aria-hidden="true" />
        <p class="medium truncate grow">{title}</p>
        <span class="text-sm muted tabular">{`${Math.floor(figures.fraction * 100)}%`}</span>
      </div>
      <ProgressBar fraction={figures.fraction} label={title} height={6} />
      <p class="text-xs muted tabular">{figures.detail}</p>
      {file ? <FileLine transfer={file} /> : null}
    </Card>
  );
}

export function TransferCard({ transfer }: { transfer: Transfer }) {
  const Arrow = transfer.upload ? ArrowUp : ArrowDown;
  const fraction = transfer.total > 0 ? transfer.done / transfer.total : 0;
  let sizes = `${formatSize(transfer.done)} of ${formatSize(transfer.total)}`;
  if (transfer.speed > 0) sizes += ` \u00b7 ${formatSize(transfer.speed)}/s`;
  return (
    <Card class="progress-card" test="transfer-card">
      <div class="row">
        <Arrow size={16} class="accent-icon" aria-hidden="true" />
        <p class="truncate grow">
          {transfer.upload ? 'Uploading' : 'Downloading'} <span class="medium">{baseName(transfer.rel)}</span>
        </p>
        <span class="text-sm muted tabular">{sizes}</span>
      </div>
      <ProgressBar fraction={fraction} label={`${transfer.upload ? 'Uploading' : 'Downloading'} ${baseName(transfer.rel)}`} height={6} fast />
    </Card>
  );
}
