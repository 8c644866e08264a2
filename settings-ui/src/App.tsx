// The root: loader until the first snapshot, then the sign-in page or the signed-in frame, chosen
// again for every snapshot.

import { useEffect } from 'preact/hooks';
import { StoreContext, useSnapshotStore } from './store';
import { Spinner } from './ui/elements';
import { SignInPage } from './pages/SignIn';
import { Shell } from './pages/Shell';

export function App() {
  const [snapshot, replace] = useSnapshotStore();
  const accent = snapshot?.signedIn && snapshot.accent ? snapshot.accent : 'blue';
  useEffect(() => {
    document.documentElement.setAttribute('data-accent', accent);
  }, [accent]);

  if (!snapshot) {
    return (
      <main class="loader-page">
        <h1 class="sr-only">Vesk Sync</h1>
        <div role="status">
          <span class="sr-only">Loading…</span>
          <Spinner size={24} />
        </div>
      </main>
    );
  }
  return (
    <StoreContext.Provider value={{ snapshot, replace }}>
      {snapshot.signedIn ? <Shell /> : <SignInPage />}
    </StoreContext.Provider>
  );
}
