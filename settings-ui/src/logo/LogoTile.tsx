import { useEffect, useRef } from 'preact/hooks';
import type { VeskLogo } from './element';

declare module 'preact' {
  namespace JSX {
    interface IntrinsicElements {
      'vesk-logo': { ref?: unknown; size?: number | string; spine?: boolean; loading?: boolean; class?: string };
    }
  }
}

/** The logo on its rounded tile; spins while asked to. */
export function LogoTile({ size, spinning = false }: { size: number; spinning?: boolean }) {
  const logo = useRef<VeskLogo>(null);
  useEffect(() => {
    if (spinning) logo.current?.startLoading();
    else logo.current?.stopLoading();
  }, [spinning]);
  return (
    <div class="vesk-tile" aria-hidden="true" style={{ width: `${size}px`, height: `${size}px`, borderRadius: `${0.224 * size}px` }}>
      <vesk-logo ref={logo} size={Math.round(0.76 * size)} />
    </div>
  );
}
