import { describe, expect, it } from 'vitest';
import { A, MAX_DT, Motion, V, brakingDistance, frameOf, makeBubble, place, step, stopTarget } from '../../src/logo/motion';

const FRAME = 1000 / 60;

/** Runs frames until the motion settles; the count of frames guards against a hang. */
function runUntilSettled(m: Motion, from: number, onFrame?: (m: Motion) => void): { at: number; frames: number } {
  let at = from;
  for (let frames = 1; frames < 10_000; frames += 1) {
    at += FRAME;
    const r = m.frame(at);
    onFrame?.(m);
    if (r === 'settled') return { at, frames };
  }
  throw new Error(`never settled: lower ${JSON.stringify(m.lower)} upper ${JSON.stringify(m.upper)}`);
}

describe('one bubble', () => {
  it('runs up to the top speed and no faster', () => {
    const b = makeBubble(false);
    b.mode = 'run';
    step(b, 0.05);
    expect(b.v).toBeCloseTo(A * 0.05, 10);
    for (let i = 0; i < 100; i += 1) step(b, 0.05);
    expect(b.v).toBe(V);
  });

  it.each([
    ['at rest on a turn', 2, 0, 2],
    ['just past a turn', 0.1, 0, 1],
    ['far enough to brake', 0.1, V, 1],
    ['too close to brake', 0.9, V, 2],
  ])('stop target %s', (_, p, v, target) => {
    const b = makeBubble(false);
    Object.assign(b, { p, v });
    expect(stopTarget(b)).toBe(target);
  });

  it('brakes to rest exactly on its target', () => {
    const b = makeBubble(false);
    Object.assign(b, { p: 0.2, v: V, mode: 'stop', target: 1 });
    let guard = 0;
    while (b.mode !== 'idle' && guard++ < 1000) step(b, FRAME / 1000);
    expect(b).toMatchObject({ p: 1, v: 0, mode: 'idle' });
    expect(brakingDistance(V)).toBeCloseTo(0.18, 10);
  });
});

describe('the logo motion', () => {
  it('does nothing and sends nothing when stopped without having moved', () => {
    const m = new Motion();
    expect(m.stop()).toBe('nothing');
  });

  it('starts the upper bubble when the lower one reaches half a turn, half a turn behind', () => {
    const m = new Motion();
    m.start(0);
    let at = 0;
    while (!m.upperStarted) {
      at += FRAME;
      m.frame(at);
      if (!m.upperStarted) expect(m.lower.p).toBeLessThan(0.5);
    }
    expect(m.lower.p).toBeGreaterThanOrEqual(0.5);
    expect(m.upper.mode).toBe('run');
    for (let i = 0; i < 600; i += 1) m.frame((at += FRAME));
    let gap = m.lower.p - m.upper.p - 0.5;
    gap -= Math.round(gap);
    expect(Math.abs(gap)).toBeLessThan(0.02);
  });

  it('stopped before half a turn, both bubbles rest on the same whole turn, settled once', () => {
    const m = new Motion();
    m.start(0);
    let at = 0;
    for (let i = 0; i < 10; i += 1) m.frame((at += FRAME));
    expect(m.lower.p).toBeLessThan(0.5);
    expect(m.stop()).toBe('stopping');
    const lowerTarget = m.lower.target;
    expect([1, 2]).toContain(lowerTarget);
    let upperTarget = -1;
    const end = runUntilSettled(m, at, (x) => {
      if (x.upperStarted) upperTarget = x.upper.target;
    });
    expect(upperTarget).toBe(lowerTarget);
    expect(m).toMatchObject({ upperStarted: false, loading: false });
    expect(m.lower.p).toBe(0);
    expect(m.upper.p).toBe(0);
    expect(m.frame(end.at + FRAME)).toBe('settled'); // nothing left to move
  });

  it('stopped while both run, rests on whole turns', () => {
    const m = new Motion();
    m.start(0);
    let at = 0;
    for (let i = 0; i < 300; i += 1) m.frame((at += FRAME));
    m.stop();
    expect(Number.isInteger(m.lower.target)).toBe(true);
    expect(m.upper.target).toBeGreaterThanOrEqual(m.lower.target);
    const seen: number[] = [];
    runUntilSettled(m, at, (x) => {
      if (x.lower.mode === 'idle') seen.push(x.lower.p);
    });
    expect(seen.every((p) => Number.isInteger(p))).toBe(true);
  });

  it('a start while stopping runs again from the current speed', () => {
    const m = new Motion();
    m.start(0);
    let at = 0;
    for (let i = 0; i < 120; i += 1) m.frame((at += FRAME));
    m.stop();
    m.frame((at += FRAME));
    const v = m.lower.v;
    m.start(at);
    expect(m.lower.mode).toBe('run');
    expect(m.upper.mode).toBe('run');
    expect(m.lower.v).toBe(v);
  });

  it('advances a frame delayed by 200 ms by only 50 ms', () => {
    const m = new Motion();
    m.start(0);
    m.frame(1000 / 60);
    const before = m.lower.v;
    m.frame(1000 / 60 + 200);
    expect(m.lower.v - before).toBeCloseTo(A * MAX_DT, 10);
  });

  it('with reduced motion moves nothing and settles at once', () => {
    const m = new Motion();
    m.reduced = true;
    expect(m.start(0)).toBe(false);
    expect(m.lower.mode).toBe('idle');
    expect(m.stop()).toBe('settled');
  });
});

describe('placing the bubbles', () => {
  it('puts both stacked and at full size at rest', () => {
    const lower = makeBubble(false);
    const upper = makeBubble(true);
    const lo = place(lower, 100);
    expect(lo.scale).toBeCloseTo(1, 10);
    expect(lo.dim).toBe(1);
    expect(lo.z).toBe(4800);
    expect(lo.dx).toBeCloseTo(0, 10);
    expect(lo.dy).toBeCloseTo(38, 10);
    expect(lo.box).toBeCloseTo(62, 10);
    const f = frameOf(lower, upper, 100);
    expect(f.front.opacity).toBe(0);
    expect(f.upper.z).toBeLessThan(f.lower.z);
  });

  it('dims a bubble at the back to 0.68 and shows the upper one in front when it comes round', () => {
    const lower = makeBubble(false);
    const upper = makeBubble(true);
    lower.p = 0.5;
    expect(place(lower, 100).dim).toBeCloseTo(0.68, 10);
    const f = frameOf(lower, upper, 100);
    expect(f.front.opacity).toBeCloseTo(1, 10);
    expect(f.front.z).toBeGreaterThan(f.lower.z);
  });
});
