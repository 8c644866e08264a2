// <vesk-logo>: the product's logo as a custom element of its own, two glass bubbles that orbit
// while the application works and coast to rest on a whole turn when it stops.

import { Motion, frameOf, type Paint } from './motion';

const STYLE = `
:host {
  --s: 160px;
  --vesk-tint: 120 190 255;
  display: inline-block;
  width: calc(0.62 * var(--s));
  height: var(--s);
  contain: layout style;
  position: relative;
  flex: none;
}
[part~='stage'] { position: absolute; inset: 0; }
.piece {
  position: absolute;
  left: 0;
  top: 0;
  transform-origin: 50% 50%;
  backdrop-filter: blur(calc(0.04 * var(--s))) saturate(1.8) brightness(1.06);
  -webkit-backdrop-filter: blur(calc(0.04 * var(--s))) saturate(1.8) brightness(1.06);
}
[part~='bubble'] {
  border-radius: 50%;
  background:
    radial-gradient(120% 120% at 30% 22%, rgb(255 255 255 / 0.5), rgb(255 255 255 / 0.12) 36%, rgb(255 255 255 / 0) 55%),
    radial-gradient(90% 90% at 68% 78%, rgb(var(--vesk-tint) / 0.38), rgb(var(--vesk-tint) / 0.1) 58%, rgb(var(--vesk-tint) / 0.22) 100%);
  box-shadow:
    inset calc(0.018 * var(--s)) calc(0.028 * var(--s)) calc(0.05 * var(--s)) rgb(255 255 255 / 0.55),
    inset calc(-0.03 * var(--s)) calc(-0.04 * var(--s)) calc(0.08 * var(--s)) rgb(var(--vesk-tint) / 0.45),
    0 calc(0.035 * var(--s)) calc(0.08 * var(--s)) rgb(12 28 60 / 0.22);
}
.rim {
  position: absolute;
  inset: 0;
  border-radius: 50%;
  padding: calc(0.009 * var(--s));
  background: conic-gradient(from 210deg,
    rgb(255 255 255 / 0.95), rgb(255 255 255 / 0.25) 18%, rgb(var(--vesk-tint) / 0.55) 38%,
    rgb(255 255 255 / 0.85) 52%, rgb(255 255 255 / 0.18) 70%, rgb(var(--vesk-tint) / 0.4) 86%, rgb(255 255 255 / 0.95));
  -webkit-mask: linear-gradient(#000 0 0) content-box, linear-gradient(#000 0 0);
  -webkit-mask-composite: xor;
  mask: linear-gradient(#000 0 0) content-box exclude, linear-gradient(#000 0 0);
}
.spot { position: absolute; transform: rotate(-28deg); border-radius: 50%; }
.specular {
  top: 9%; left: 14%; width: 46%; height: 24%;
  background: linear-gradient(to bottom, rgb(255 255 255 / 0.92), rgb(255 255 255 / 0));
  filter: blur(calc(0.004 * var(--s)));
}
.glow {
  bottom: 11%; right: 13%; width: 30%; height: 15%;
  background: radial-gradient(rgb(255 255 255 / 0.6), rgb(255 255 255 / 0));
  filter: blur(calc(0.006 * var(--s)));
}
[part~='spine'] {
  display: none;
  border-radius: calc(0.06 * var(--s));
  background: linear-gradient(to right, rgb(255 255 255 / 0.55), rgb(var(--vesk-tint) / 0.22) 55%, rgb(255 255 255 / 0.35));
  box-shadow: inset 0 0 0 calc(0.007 * var(--s)) rgb(255 255 255 / 0.6), 0 calc(0.03 * var(--s)) calc(0.07 * var(--s)) rgb(12 28 60 / 0.18);
}
:host([spine]) [part~='spine'] { display: block; }
@keyframes vesk-pulse { 50% { opacity: 0.62; } }
:host(.reduced[loading]) [part~='bubble']:not(.front) { animation: vesk-pulse 1.4s ease-in-out infinite; }
:host(.reduced[loading]) [part~='bottom'] { animation-delay: 0.7s; }
`;

function bubble(part: string, front = false): HTMLDivElement {
  const el = document.createElement('div');
  el.className = front ? 'piece front' : 'piece';
  el.setAttribute('part', part);
  if (front) el.setAttribute('aria-hidden', 'true');
  el.innerHTML = '<div class="rim"></div><div class="spot specular"></div><div class="spot glow"></div>';
  return el;
}

export class VeskLogo extends HTMLElement {
  static observedAttributes = ['size', 'loading'];

  private readonly motion = new Motion();
  private readonly spine: HTMLDivElement;
  private readonly top: HTMLDivElement;
  private readonly bottom: HTMLDivElement;
  private readonly front: HTMLDivElement;
  private readonly boxes = new Map<HTMLElement, number>();
  private u = 160;
  private raf = 0;
  private media: MediaQueryList | null = null;
  private readonly onMedia = () => this.setReduced(this.media?.matches ?? false);

  constructor() {
    super();
    const root = this.attachShadow({ mode: 'open' });
    const style = document.createElement('style');
    style.textContent = STYLE;
    const stage = document.createElement('div');
    stage.setAttribute('part', 'stage');
    this.spine = document.createElement('div');
    this.spine.className = 'piece';
    this.spine.setAttribute('part', 'spine');
    this.top = bubble('bubble top');
    this.bottom = bubble('bubble bottom');
    this.front = bubble('bubble top', true);
    stage.append(this.spine, this.top, this.bottom, this.front);
    root.append(style, stage);
  }

  get loading(): boolean {
    return this.motion.loading;
  }

  set loading(on: boolean) {
    if (on) this.startLoading();
    else this.stopLoading();
  }

  connectedCallback(): void {
    if (!this.hasAttribute('role')) this.setAttribute('role', 'img');
    if (!this.hasAttribute('aria-label')) this.setAttribute('aria-label', 'vesk');
    this.media = window.matchMedia('(prefers-reduced-motion: reduce)');
    this.media.addEventListener('change', this.onMedia);
    this.setReduced(this.media.matches);
    this.resize();
    if (this.hasAttribute('loading') && !this.motion.loading) this.startLoading();
  }

  disconnectedCallback(): void {
    if (this.raf) cancelAnimationFrame(this.raf);
    this.raf = 0;
    this.media?.removeEventListener('change', this.onMedia);
    this.media = null;
  }

  attributeChangedCallback(name: string): void {
    if (name === 'size') this.resize();
    else if (name === 'loading' && this.hasAttribute('loading') !== this.motion.loading) this.loading = this.hasAttribute('loading');
  }

  // The motion's state changes before the attribute, so the attribute's own callback finds
  // nothing to do and "vesk-settled" goes out once.
  startLoading(): void {
    const run = this.motion.start(performance.now());
    if (!this.hasAttribute('loading')) this.setAttribute('loading', '');
    if (run && !this.raf) this.raf = requestAnimationFrame(this.tick);
  }

  stopLoading(): void {
    const outcome = this.motion.stop();
    if (this.hasAttribute('loading')) this.removeAttribute('loading');
    if (outcome === 'settled') this.dispatchEvent(new Event('vesk-settled'));
  }

  private setReduced(reduced: boolean): void {
    this.motion.reduced = reduced;
    this.classList.toggle('reduced', reduced);
  }

  private resize(): void {
    const size = Number.parseFloat(this.getAttribute('size') ?? '');
    this.u = Number.isFinite(size) ? size : 160;
    this.style.setProperty('--s', `${this.u}px`);
    const s = this.spine.style;
    s.width = `${0.11 * this.u}px`;
    s.height = `${0.96 * this.u}px`;
    s.transform = `translate(${((0.62 - 0.11) / 2) * this.u}px, ${0.02 * this.u}px)`;
    s.zIndex = '2000';
    this.render();
  }

  private readonly tick = (now: number): void => {
    this.raf = 0;
    const state = this.motion.frame(now);
    this.render();
    if (state === 'settled') this.dispatchEvent(new Event('vesk-settled'));
    else this.raf = requestAnimationFrame(this.tick);
  };

  private paint(el: HTMLElement, paint: Paint): void {
    if (this.boxes.get(el) !== paint.box) {
      this.boxes.set(el, paint.box);
      el.style.width = `${paint.box}px`;
      el.style.height = `${paint.box}px`;
    }
    el.style.transform = paint.transform;
    el.style.opacity = String(paint.opacity);
    el.style.zIndex = String(paint.z);
  }

  private render(): void {
    const frame = frameOf(this.motion.lower, this.motion.upper, this.u);
    this.paint(this.bottom, frame.lower);
    this.paint(this.top, frame.upper);
    this.paint(this.front, frame.front);
  }
}

export function defineLogo(): void {
  if (!customElements.get('vesk-logo')) customElements.define('vesk-logo', VeskLogo);
}
