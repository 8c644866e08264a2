// The signed-in frame: sidebar with navigation and account, main area with one page.

import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { FolderSync, History, LayoutDashboard, Settings, TriangleAlert } from 'lucide-preact';
import { addressLabel } from '../format';
import { LogoTile } from '../logo/LogoTile';
import { useNavigate, useProgressTracker, useStore, useTransferTracker } from '../store';
import type { PageId, Snapshot } from '../types';
import type { IconType } from '../ui/elements';
import { focusView, hadFocus } from '../ui/focus';
import { ActivityPage } from './Activity';
import { ConflictsPage } from './Conflicts';
import { FoldersPage } from './Folders';
import { OverviewPage } from './Overview';
import { SettingsPage } from './Settings';

const NAV: { id: PageId; label: string; icon: IconType }[] = [
  { id: 'overview', label: 'Overview', icon: LayoutDashboard },
  { id: 'folders', label: 'Folders', icon: FolderSync },
  { id: 'conflicts', label: 'Conflicts', icon: TriangleAlert },
  { id: 'activity', label: 'Activity', icon: History },
  { id: 'settings', label: 'Settings', icon: Settings },
];

function Account({ snapshot }: { snapshot: Snapshot }) {
  const initial = (snapshot.username || '?').charAt(0).toUpperCase();
  return (
    <div class="account">
      {snapshot.avatar ? (
        <img class="avatar" src={snapshot.avatar} alt="" />
      ) : (
        <span class="avatar avatar-disc" aria-hidden="true">{initial}</span>
      )}
      <div class="grow">
        <p class="medium truncate account-name">{snapshot.username}</p>
        <p class="text-xs muted truncate" title={snapshot.serverUrl}>{addressLabel(snapshot.serverUrl)}</p>
      </div>
    </div>
  );
}

export function Shell() {
  const { snapshot } = useStore();
  const [page, setPage] = useState<string>('overview');
  const [adding, setAdding] = useState(false);
  const transfer = useTransferTracker();
  const progress = useProgressTracker(snapshot);
  useNavigate((id) => setPage(id));

  const go = (id: PageId) => {
    setPage(id);
    if (id === 'folders' && snapshot.pairs.length === 0) setAdding(true);
  };
  const conflicts = snapshot.status?.conflicts.length ?? 0;
  const updateReady = snapshot.update?.state === 'available';

  // A new page (and the frame itself, after signing in) takes the focus to its heading, unless
  // the page already placed it, as the add form does. A window that just opened keeps the focus
  // where the browser puts it, so its first Tab reaches the skip link.
  const main = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (hadFocus() && !main.current?.contains(document.activeElement)) focusView();
  }, [page]);

  return (
    <div class="frame">
      <a class="skip-link" href="#main" onClick={(event) => {
        event.preventDefault();
        focusView();
      }}>Skip to content</a>
      <nav class="sidebar" aria-label="Pages">
        <div class="brand">
          <LogoTile size={28} />
          <span class="semibold tight">Vesk Sync</span>
        </div>
        <ul class="nav">
          {NAV.map(({ id, label, icon: Icon }) => (
            <li key={id}>
              <button type="button" class="nav-item" title={label} aria-current={page === id ? 'page' : undefined} onClick={() => setPage(id)}>
                <Icon size={16} aria-hidden="true" />
                <span class="grow nav-label">{label}</span>
                {id === 'conflicts' && conflicts > 0 ? <span class="count-pill">{conflicts}</span> : null}
                {id === 'settings' && updateReady ? <span class="update-dot" role="img" aria-label="Update available" /> : null}
              </button>
            </li>
          ))}
        </ul>
        <Account snapshot={snapshot} />
      </nav>
      <main class="main" id="main" ref={main}>
        <div class="column">
          {page === 'overview' ? <OverviewPage transfer={transfer} progress={progress} go={go} />
          : page === 'folders' ? <FoldersPage progress={progress} adding={adding} setAdding={setAdding} />
          : page === 'conflicts' ? <ConflictsPage />
          : page === 'activity' ? <ActivityPage />
          : page === 'settings' ? <SettingsPage />
          : null}
        </div>
      </main>
    </div>
  );
}
