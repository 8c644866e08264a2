// A dialog that walks the server's folders, starting at the parent of the typed folder.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ChevronRight, Folder } from 'lucide-preact';
import { bridge } from '../bridge';
import { errorText } from '../text';
import type { RemoteFolder } from '../types';
import { Button, Dialog, ErrorNote, Spinner } from '../ui/elements';

function parts(path: string): string[] {
  return path.split('/').filter((part) => part !== '');
}

export function RemoteFolderBrowser({ start, onClose, onPick }: { start: string; onClose: () => void; onPick: (path: string) => void }) {
  const [crumbs, setCrumbs] = useState<string[]>(() => parts(start).slice(0, -1));
  const [list, setList] = useState<RemoteFolder[] | 'loading'>('loading');
  const [error, setError] = useState('');
  const path = `/${crumbs.join('/')}`;
  // Opening a folder replaces the row that had the focus: the list takes it over.
  const body = useRef<HTMLDivElement>(null);
  const [opened, setOpened] = useState(0);
  useLayoutEffect(() => {
    if (opened > 0) body.current?.focus();
  }, [opened]);
  const open = (folder: RemoteFolder) => {
    setCrumbs(parts(folder.path));
    setOpened((n) => n + 1);
  };

  useEffect(() => {
    // An answer for a path already left, or after the dialog closed, is dropped.
    let current = true;
    setList('loading');
    setError('');
    bridge.listRemote(path).then(
      (folders) => current && setList(Array.isArray(folders) ? folders : []),
      (failure) => {
        if (!current) return;
        setError(errorText(failure));
        setList([]);
      },
    );
    return () => void (current = false);
  }, [path]);

  const close = useCallback(() => onClose(), [onClose]);
  return (
    <Dialog title="Choose a folder in Vesk" onClose={close}
      footer={<>
        <Button variant="ghost" onClick={close}>Cancel</Button>
        <Button variant="primary" disabled={crumbs.length === 0} onClick={() => onPick(path)}>Use this folder</Button>
      </>}>
      <nav class="crumbs" aria-label="Path">
        <button type="button" class="crumb" aria-current={crumbs.length === 0 ? 'location' : undefined} onClick={() => setCrumbs([])}>Computer</button>
        {crumbs.map((name, i) => (
          <span class="row gap-0" key={`${i}/${name}`}>
            <ChevronRight size={14} class="quiet-icon" aria-hidden="true" />
            <button type="button" class="crumb" aria-current={i === crumbs.length - 1 ? 'location' : undefined} onClick={() => setCrumbs(crumbs.slice(0, i + 1))}>{name}</button>
          </span>
        ))}
      </nav>
      <div class="browser-body" data-test="browser-body" ref={body} tabIndex={-1} role="group"
        aria-label={`Folders in ${crumbs.length > 0 ? crumbs[crumbs.length - 1] : 'Computer'}`} aria-busy={list === 'loading' ? 'true' : undefined}>
        <ErrorNote text={error} />
        {list === 'loading' ? (
          <div class="browser-loading"><Spinner size={20} class="quiet-icon" /></div>
        ) : list.length === 0 && !error ? (
          <p class="text-sm muted browser-empty">
            {crumbs.length === 0 ? 'Nothing in Computer yet.' : 'No folders inside. Use this folder, or type a new name in the form.'}
          </p>
        ) : (
          <ul>
            {list.map((folder) => (
              <li key={folder.path}>
                <button type="button" class="browser-row" onClick={() => open(folder)}>
                  <Folder size={16} class="quiet-icon" aria-hidden="true" />
                  <span class="truncate grow">{folder.name}</span>
                  <ChevronRight size={14} class="quiet-icon" aria-hidden="true" />
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </Dialog>
  );
}
