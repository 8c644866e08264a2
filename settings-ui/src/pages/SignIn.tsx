// The sign-in page: shown alone while the application is not signed in.

import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { LogoTile } from '../logo/LogoTile';
import { useStore } from '../store';
import { errorText } from '../text';
import { Button, ErrorNote } from '../ui/elements';

const TWO_FACTOR = 'two_factor_required';

export function SignInPage() {
  const { snapshot, replace } = useStore();
  const [server, setServer] = useState(snapshot.serverUrl ?? '');
  const [username, setUsername] = useState(snapshot.username ?? '');
  const [password, setPassword] = useState('');
  const [computer, setComputer] = useState(snapshot.deviceName || snapshot.computerName || '');
  const [codeStep, setCodeStep] = useState(false);
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const codeField = useRef<HTMLInputElement>(null);

  // Focus moves within the same update that shows the field, so nothing else claims it meanwhile.
  useLayoutEffect(() => {
    if (codeStep) codeField.current?.focus();
  }, [codeStep]);

  // The first empty field of address and username takes the focus; the password when both are filled.
  const serverField = useRef<HTMLInputElement>(null);
  const usernameField = useRef<HTMLInputElement>(null);
  const passwordField = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    const first = !server ? serverField : !username ? usernameField : passwordField;
    first.current?.focus();
  }, []);

  async function submit(event: Event) {
    event.preventDefault();
    if (busy) return; // the busy button stays pressable for the focus' sake
    setBusy(true);
    setError('');
    try {
      const args = { server, username, password, deviceName: computer, ...(codeStep ? { code } : {}) };
      replace(await bridge.signIn(args));
    } catch (failure) {
      const text = errorText(failure);
      if (text.startsWith(TWO_FACTOR)) {
        setCodeStep(true);
      } else {
        setError(text);
        if (codeStep) setCode('');
      }
    } finally {
      setBusy(false);
    }
  }

  return (
    <main class="signin-page">
      <form class="signin-form" onSubmit={submit}>
        <div class="signin-head">
          <LogoTile size={60} />
          <h1 class="text-xl semibold tight" tabIndex={-1}>Sign in to Vesk</h1>
          <p class="text-sm muted">Vesk Sync keeps folders on this computer in step with your Vesk drive.</p>
        </div>
        <div>
          <label class="label" for="server">Server address</label>
          <input id="server" class="field" type="text" required spellcheck={false} ref={serverField}
            placeholder="https://vesk.example.com" value={server} onInput={(e) => setServer(e.currentTarget.value)} />
        </div>
        <div>
          <label class="label" for="username">Username</label>
          <input id="username" class="field" type="text" required spellcheck={false} autoComplete="username"
            ref={usernameField} value={username} onInput={(e) => setUsername(e.currentTarget.value)} />
        </div>
        <div>
          <label class="label" for="password">Password</label>
          <input id="password" class="field" type="password" required autoComplete="current-password"
            ref={passwordField} value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </div>
        {codeStep ? (
          <div>
            <label class="label" for="code">Code from your authenticator app</label>
            <input id="code" ref={codeField} class="field code-field" type="text" required autoComplete="one-time-code"
              placeholder="123456" value={code} onInput={(e) => setCode(e.currentTarget.value)} />
            <p class="text-xs muted hint">Lost your phone? Enter one of your recovery codes instead.</p>
          </div>
        ) : null}
        <div>
          <label class="label" for="computer">Name for this computer</label>
          <input id="computer" class="field" type="text" spellcheck={false} placeholder={snapshot.computerName}
            value={computer} onInput={(e) => setComputer(e.currentTarget.value)} />
          <p class="text-xs muted hint">Shown in Vesk's Computer area.</p>
        </div>
        <ErrorNote text={error} />
        <Button type="submit" variant="primary" full busy={busy}>Sign in</Button>
      </form>
    </main>
  );
}
