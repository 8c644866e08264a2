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
  // The tile is sized in rem like the rest of the page; the logo draws in pixels, so it is given
  // the tile's size at the user's font size.
  const rem = Number.parseFloat(getComputedStyle(document.documentElement).fontSize) / 16 || 1;
  return (
    <div class="vesk-tile" aria-hidden="true" style={{ width: `${size / 16}rem`, height: `${size / 16}rem`, borderRadius: `${(0.224 * size) / 16}rem` }}>
      <vesk-logo ref={logo} size={Math.round(0.76 * size * rem)} />
    </div>
  );
}
