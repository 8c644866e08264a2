// The form that adds a folder pair. It helps both ways: a server folder not yet synced here gets a
// matching local folder, and a local folder gets a server folder of the same name.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ArrowLeftRight, Folder, HardDriveUpload } from 'lucide-preact';
import { bridge, joinPath, resolveDirectory, type Directory } from '../bridge';
import { baseName } from '../format';
import { useStore } from '../store';
import { errorText } from '../text';
import type { FirstSync, Mode, RemoteFolder } from '../types';
import { Button, Card, ErrorNote, radioKeys, radioTabIndex, type IconType } from '../ui/elements';
import { RemoteFolderBrowser } from './RemoteFolderBrowser';

const FIRST_SYNC_TEXT: Record<FirstSync, string> = {
  merge: 'Nothing is overwritten: they become conflicts you resolve in Vesk.',
  'computer-wins': "This computer's copies replace Vesk's.",
  'server-wins': "Vesk's copies replace this computer's (yours go to the Trash).",
};

/** The path with one trailing separator removed, lower-cased, for comparing folders. */
function folderKey(path: string): string {
  return path.replace(/[/\\]$/, '').toLowerCase();
}

function remoteParts(text: string): string[] {
  return text.split('/').filter((part) => part !== '');
}

/** The local folder for a server folder's name: a well-known folder of that name, else one in home. */
export async function localFolderFor(name: string): Promise<string> {
  const known: Directory[] = ['desktop', 'documents', 'downloads', 'pictures', 'audio', 'video'];
  const paths = await Promise.all(known.map(resolveDirectory));
  const match = paths.find((path) => path !== '' && baseName(path).toLowerCase() === name.toLowerCase());
  if (match) return match;
  return joinPath([await resolveDirectory('home'), name]);
}

function RemoteSuggestion({ folder, checked, tabIndex, onPick }: { folder: RemoteFolder; checked: boolean; tabIndex: number; onPick: () => void }) {
  return (
    <button type="button" role="radio" aria-checked={checked ? 'true' : 'false'} tabIndex={tabIndex} class="tile suggestion" onClick={onPick}>
      <Folder size={16} class="accent-icon" aria-hidden="true" />
      <span class="grow">
        <span class="medium truncate block">{folder.name}</span>
        <span class="text-xs muted truncate block">
          {folder.computers.length > 0 ? `Synced by ${folder.computers.join(', ')}` : 'Only in Vesk so far'}
        </span>
      </span>
    </button>
  );
}

function ModeChoice({ icon: Icon, title, text, checked, onPick }: { icon: IconType; title: string; text: string; checked: boolean; onPick: () => void }) {
  return (
    <button type="button" role="radio" aria-checked={checked ? 'true' : 'false'} tabIndex={checked ? 0 : -1} class="tile mode-choice" onClick={onPick}>
      <span class="row">
        <Icon size={16} class="accent-icon" aria-hidden="true" />
        <span class="medium">{title}</span>
      </span>
      <span class="text-xs explain block">{text}</span>
    </button>
  );
}

export function AddFolderForm({ onClose }: { onClose: () => void }) {
  const { snapshot, replace } = useStore();
  const [local, setLocal] = useState('');
  const [localChosen, setLocalChosen] = useState(false);
  const [remote, setRemote] = useState('');
  const [remoteChosen, setRemoteChosen] = useState(false);
  const [mode, setMode] = useState<Mode>('two-way');
  const [firstSync, setFirstSync] = useState<FirstSync>('merge');
  const [browsing, setBrowsing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [documents, setDocuments] = useState('');
  const [serverFolders, setServerFolders] = useState<RemoteFolder[]>([]);

  useEffect(() => {
    let live = true;
    bridge.listRemote('/').then((list) => live && Array.isArray(list) && setServerFolders(list), () => undefined);
    return () => void (live = false);
  }, []);

  useEffect(() => {
    let live = true;
    const taken = new Set(snapshot.pairs.map((p) => folderKey(p.localPath)));
    void Promise.all((['desktop', 'documents', 'pictures'] as Directory[]).map(resolveDirectory)).then(([desktop, docs, pictures]) => {
      if (!live) return;
      setDocuments(docs);
      setSuggestions([desktop, docs, pictures].filter((path) => path !== '' && !taken.has(folderKey(path))));
    });
    return () => void (live = false);
  }, [snapshot]);

  const takenRemote = new Set(snapshot.pairs.map((p) => p.remotePath.toLowerCase()));
  const offered = serverFolders.filter((f) => !takenRemote.has(f.path.toLowerCase()));
  const normalised = `/${remoteParts(remote).join('/')}`.toLowerCase();
  const known = serverFolders.some((f) => f.path.toLowerCase() === normalised);

  const chooseLocal = (path: string) => {
    setLocal(path);
    setLocalChosen(true);
    if (!remoteChosen) setRemote(`/${baseName(path)}`);
  };
  const pickOffer = (folder: RemoteFolder) => {
    setRemote(folder.path);
    setRemoteChosen(true);
    if (!localChosen) void localFolderFor(folder.name).then(setLocal, () => undefined);
  };
  const choose = () => {
    setError('');
    bridge.pickLocalFolder().then((path) => {
      if (typeof path === 'string') chooseLocal(path);
    }, (failure) => setError(errorText(failure)));
  };
  const start = async () => {
    setBusy(true);
    setError('');
    try {
      replace(await bridge.addPair({ local, remote, mode, firstSync: mode === 'backup' ? 'computer-wins' : firstSync }));
      onClose();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  // The form takes the focus to its heading when it opens.
  const heading = useRef<HTMLHeadingElement>(null);
  useLayoutEffect(() => heading.current?.focus(), []);

  const oneName = remoteParts(remote).length === 1;
  const anyOffer = offered.some((folder) => normalised === folder.path.toLowerCase());
  return (
    <Card class="add-form" test="add-form">
      <h2 class="text-sm semibold" ref={heading} tabIndex={-1}>Add a folder</h2>
      {offered.length > 0 ? (
        <section class="stack gap-2">
          <div>
            <p class="text-sm medium">Already in Vesk</p>
            <p class="text-sm muted">Pick one to keep it on this computer too, then choose where it goes. Or start from a folder here, below.</p>
          </div>
          <div class="grid-2" role="radiogroup" aria-label="Already in Vesk" onKeyDown={radioKeys}>
            {offered.map((folder, index) => {
              const checked = normalised === folder.path.toLowerCase();
              return <RemoteSuggestion key={folder.path} folder={folder} checked={checked} tabIndex={radioTabIndex(checked, index, anyOffer)} onPick={() => pickOffer(folder)} />;
            })}
          </div>
        </section>
      ) : null}

      <section>
        <label class="label" for="local-folder">Folder on this computer</label>
        <div class="row field-row">
          <input id="local-folder" class="field" type="text" spellcheck={false} value={local}
            placeholder={documents || '/home/you/Documents'} onInput={(e) => chooseLocal(e.currentTarget.value)} />
          <Button label="Choose a folder on this computer" onClick={choose}>Choose…</Button>
        </div>
        {local !== '' && !localChosen ? (
          <p class="text-xs explain hint">{`Where ${baseName(remote)} goes on this computer. Created if it doesn't exist; if it has files already, they're combined with Vesk's.`}</p>
        ) : local === '' && suggestions.length > 0 ? (
          <div class="chips" role="group" aria-label="Suggested folders on this computer">
            {suggestions.map((path) => (
              <button type="button" key={path} class="chip" onClick={() => chooseLocal(path)}>
                <Folder size={14} aria-hidden="true" />
                {baseName(path)}
              </button>
            ))}
          </div>
        ) : null}
      </section>

      <section>
        <label class="label" for="remote-folder">Folder in Vesk</label>
        <div class="row field-row">
          <div class="field-group">
            <span class="prefix">Computer</span>
            <input id="remote-folder" type="text" spellcheck={false} placeholder="/Documents" value={remote}
              onInput={(e) => {
                setRemote(e.currentTarget.value);
                setRemoteChosen(true);
              }} />
          </div>
          <Button label="Browse the folders in Vesk" onClick={() => setBrowsing(true)}>Browse…</Button>
        </div>
        <p class="text-xs explain hint">
          {known && oneName
            ? `${baseName(remote)} is already in Vesk: this computer's files are combined with it, and it stays in step on every computer that syncs it.`
            : "Created if it doesn't exist. Every computer that syncs the same folder shares it."}
        </p>
      </section>

      <section class="stack gap-2">
        <p class="text-sm medium">How it syncs</p>
        <div class="grid-2" role="radiogroup" aria-label="How it syncs" onKeyDown={radioKeys}>
          <ModeChoice icon={ArrowLeftRight} title="Two-way sync" text="Changes on either side are copied to the other." checked={mode === 'two-way'} onPick={() => setMode('two-way')} />
          <ModeChoice icon={HardDriveUpload} title="Back up only" text="Changes here go up to Vesk; nothing comes back. Read-only in Vesk and on your other devices." checked={mode === 'backup'} onPick={() => setMode('backup')} />
        </div>
      </section>

      {mode === 'two-way' ? (
        <section>
          <label class="label" for="first-sync">If both sides have different files</label>
          <select id="first-sync" class="select" value={firstSync} onChange={(e) => setFirstSync(e.currentTarget.value as FirstSync)}>
            <option value="merge">Let me choose</option>
            <option value="computer-wins">This computer wins</option>
            <option value="server-wins">Vesk wins</option>
          </select>
          <p class="text-xs explain hint">{FIRST_SYNC_TEXT[firstSync]}</p>
        </section>
      ) : (
        <p class="text-xs explain">Files you delete here go to Vesk's recycle bin, and edits made elsewhere stay in Vesk.</p>
      )}

      <ErrorNote text={error} />
      <div class="row end">
        <Button variant="ghost" onClick={onClose}>Cancel</Button>
        <Button variant="primary" busy={busy} disabled={local.trim() === '' || remote.trim() === ''} onClick={() => void start()}>Start syncing</Button>
      </div>

      {browsing ? (
        <RemoteFolderBrowser start={remote} onClose={() => setBrowsing(false)} onPick={(path) => {
          setRemote(path);
          setRemoteChosen(true);
          setBrowsing(false);
        }} />
      ) : null}
    </Card>
  );
}
