// The logo's motion: two bubbles orbiting a vertical axis, the lower one leading and the upper one
// half a turn behind; on stop both coast to a whole turn so the logo always rests stacked.
// Pure: frames are fed the display's timestamps.

/** Top speed in turns per second. */
export const V = 1 / 1.3;
/** Acceleration in turns per second squared: top speed within 0.36 turns. */
export const A = (V * V) / 0.36;
/** A late frame never moves the logo by more than this. */
export const MAX_DT = 0.05;

export type BubbleMode = 'idle' | 'run' | 'stop';

export interface Bubble {
  upper: boolean;
  /** Radius and centre height as fractions of the size. */
  r: number;
  cy: number;
  p: number;
  v: number;
  mode: BubbleMode;
  target: number;
}

export function makeBubble(upper: boolean): Bubble {
  return upper
    ? { upper, r: 0.25, cy: 0.25, p: 0, v: 0, mode: 'idle', target: 0 }
    : { upper, r: 0.31, cy: 0.69, p: 0, v: 0, mode: 'idle', target: 0 };
}

export function brakingDistance(v: number): number {
  return (v * v) / (2 * A);
}

/** The whole turn a bubble can stop on without braking harder than it may. */
export function stopTarget(b: Bubble): number {
  const target = Math.ceil(b.p);
  return target - b.p < 0.6 * brakingDistance(b.v) ? target + 1 : target;
}

export function step(b: Bubble, dt: number): void {
  if (b.mode === 'run') {
    b.v = Math.min(V, b.v + A * dt);
    b.p += b.v * dt;
  } else if (b.mode === 'stop') {
    const remaining = b.target - b.p;
    if (remaining <= brakingDistance(b.v)) {
      b.v = Math.max(b.v - (dt * b.v * b.v) / (2 * Math.max(remaining, 0.000001)), 0.04 * V);
    } else {
      b.v = Math.min(V, b.v + A * dt);
    }
    b.p += b.v * dt;
    if (b.p >= b.target - 0.0001) {
      b.p = b.target;
      b.v = 0;
      b.mode = 'idle';
    }
  }
}

/** The upper bubble keeps half a turn behind the lower one while both run. */
export function trail(upper: Bubble, lower: Bubble, dt: number): void {
  let gap = lower.p - 0.5 - upper.p;
  gap -= Math.round(gap);
  const wanted = Math.min(Math.max(lower.v + 3 * gap, 0), 1.5 * V);
  const most = 2 * A * dt;
  upper.v += Math.min(Math.max(wanted - upper.v, -most), most);
  upper.p += upper.v * dt;
}

export interface Placement {
  depth: number;
  dim: number;
  z: number;
  scale: number;
  /** Offset of the bubble's box in pixels. */
  dx: number;
  dy: number;
  /** Width and height of the bubble in pixels. */
  box: number;
}

export function place(b: Bubble, u: number): Placement {
  const angle = 2 * Math.PI * b.p;
  const depth = 0.28 * Math.cos(angle);
  const scale = 1.92 / (2.2 - depth);
  const x0 = b.upper ? 0.29 : 0.31;
  const x = x0 + 0.28 * Math.sin(angle) * scale;
  const y = 0.5 + (b.cy - 0.5) * scale;
  const dim = depth < 0 ? 1 + (0.32 * depth) / 0.28 : 1;
  const z = 2000 + Math.round(depth * 1000) * 10;
  return { depth, dim, z, scale, dx: (x - b.r) * u, dy: (y - b.r) * u, box: 2 * b.r * u };
}

export function smoothstep(a: number, b: number, x: number): number {
  const t = Math.min(Math.max((x - a) / (b - a), 0), 1);
  return t * t * (3 - 2 * t);
}

export interface Paint {
  transform: string;
  opacity: number;
  z: number;
  box: number;
}

export interface Frame {
  lower: Paint;
  upper: Paint;
  front: Paint;
}

function transformOf(pl: Placement): string {
  return `translate(${pl.dx.toFixed(3)}px, ${pl.dy.toFixed(3)}px) scale(${pl.scale.toFixed(4)})`;
}

/** The upper bubble fades from behind the lower one to in front of it as it comes round, through
 *  a front copy, instead of jumping in the stacking order. */
export function frameOf(lower: Bubble, upper: Bubble, u: number): Frame {
  const lo = place(lower, u);
  const up = place(upper, u);
  const front = smoothstep(0, 0.16, up.depth - lo.depth);
  const zl = lo.z + 5;
  return {
    lower: { transform: transformOf(lo), opacity: lo.dim, z: zl, box: lo.box },
    upper: { transform: transformOf(up), opacity: up.dim * (1 - front), z: Math.min(up.z, zl - 1), box: up.box },
    front: { transform: transformOf(up), opacity: up.dim * front, z: Math.max(up.z, zl + 1), box: up.box },
  };
}

/** Both bubbles and the decisions between frames: when the upper one starts, when all is at rest. */
export class Motion {
  readonly lower = makeBubble(false);
  readonly upper = makeBubble(true);
  upperStarted = false;
  loading = false;
  reduced = false;
  private last: number | null = null;

  get moving(): boolean {
    return this.lower.mode !== 'idle' || (this.upperStarted && this.upper.mode !== 'idle');
  }

  /** Starts or resumes; true when the frame loop must run. */
  start(now: number): boolean {
    this.loading = true;
    if (this.reduced) return false;
    const wasMoving = this.moving;
    this.lower.mode = 'run';
    if (this.upperStarted) this.upper.mode = 'run';
    if (!wasMoving) this.last = now;
    return true;
  }

  /** Asks for rest on a whole turn; 'settled' when that is so at once (reduced motion). */
  stop(): 'settled' | 'stopping' | 'nothing' {
    this.loading = false;
    if (this.reduced) return 'settled';
    if (this.lower.mode === 'idle') return 'nothing';
    this.lower.target = stopTarget(this.lower);
    this.lower.mode = 'stop';
    if (this.upperStarted) {
      this.upper.target = Math.max(stopTarget(this.upper), this.lower.target);
      this.upper.mode = 'stop';
    }
    return 'stopping';
  }

  /** One display frame at time now (ms); 'settled' when the logo came to rest with it. */
  frame(now: number): 'running' | 'settled' {
    const dt = this.last === null ? 0 : Math.min(MAX_DT, Math.max(0, (now - this.last) / 1000));
    this.last = now;
    step(this.lower, dt);
    if (!this.upperStarted && this.lower.p >= 0.5) {
      this.upperStarted = true;
      if (this.loading) {
        this.upper.mode = 'run';
      } else {
        this.upper.mode = 'stop';
        this.upper.target = this.lower.mode === 'stop' ? this.lower.target : Math.ceil(this.lower.p);
      }
    }
    if (this.upperStarted) {
      if (this.upper.mode === 'run' && this.lower.mode === 'run') trail(this.upper, this.lower, dt);
      else step(this.upper, dt);
    }
    if (this.lower.mode === 'idle' && this.upper.mode === 'idle' && !this.loading) {
      this.lower.p = 0;
      this.upper.p = 0;
      this.upperStarted = false;
      this.last = null;
      return 'settled';
    }
    return 'running';
  }
}
