// Drives the built page in Debian's Chromium against a fake of the application's bridge. The fake
// records every command with its arguments and answers as the test says: at once from a rule, or
// later, when the test answers the waiting call.

import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const PAGE_DIR = process.env.VESK_PAGE_DIR ?? path.resolve(import.meta.dirname, '../../dist');
const SHOT_DIR = process.env.VESK_SCREENSHOT_DIR ?? path.resolve(import.meta.dirname, '../../screenshots');
const CHROMIUM = process.env.VESK_CHROMIUM ?? '/usr/bin/chromium';
export const ORIGIN = 'http://vesk.test';
/** A hang guard only: every wait ends as soon as its condition holds. */
const WAIT_MS = 20_000;

/** The policy the application serves the page with (its script hash aside): no inline script. */
const POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:";

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

export async function launch() {
  await readFile(path.join(PAGE_DIR, 'index.html')).catch(() => {
    throw new Error(`no built page in ${PAGE_DIR}: build the target vesk_settings_page, or set VESK_PAGE_DIR`);
  });
  const profile = await mkdtemp(path.join(tmpdir(), 'vesk-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: profile,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-quic',
      '--disable-dev-shm-usage',
      '--no-first-run',
      '--font-render-hinting=none',
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** Runs in the page before its own script: the same message handler the web view provides. */
function installFakeBridge(config) {
  const fake = {
    calls: [],
    pending: [],
    auto: config.auto ?? {},
    dirs: config.dirs ?? {},
    violations: [],
  };
  if (config.clock !== undefined) {
    // a fixed clock, and intervals that run only when the test says
    fake.now = config.clock;
    fake.intervals = new Map();
    Date.now = () => fake.now;
    window.setInterval = (fn, ms) => {
      const id = fake.intervals.size + 1;
      fake.intervals.set(id, { fn, ms });
      return id;
    };
    window.clearInterval = (id) => fake.intervals.delete(id);
    fake.advance = (ms) => {
      fake.now += ms;
      for (const { fn, ms: every } of [...fake.intervals.values()]) if (every <= ms) fn();
    };
  }
  document.addEventListener('securitypolicyviolation', (event) => fake.violations.push(`${event.violatedDirective} ${event.blockedURI}`));
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  fake.answer = (cmd, value) => {
    const at = fake.pending.findIndex((p) => p.cmd === cmd);
    if (at < 0) return false;
    fake.pending.splice(at, 1)[0].resolve(copy(value));
    return true;
  };
  fake.fail = (cmd, text) => {
    const at = fake.pending.findIndex((p) => p.cmd === cmd);
    if (at < 0) return false;
    fake.pending.splice(at, 1)[0].reject(text);
    return true;
  };
  fake.answerPath = (cmd, argPath, value) => {
    const at = fake.pending.findIndex((p) => p.cmd === cmd && p.args.path === argPath);
    if (at < 0) return false;
    fake.pending.splice(at, 1)[0].resolve(copy(value));
    return true;
  };
  window.__fake = fake;
  window.webkit = {
    messageHandlers: {
      vesk: {
        postMessage(message) {
          const call = { cmd: message.cmd, args: copy(message.args ?? {}) };
          fake.calls.push(call);
          if (call.cmd === 'shell:path.resolve_directory') {
            const dir = fake.dirs[call.args.directory];
            return dir ? Promise.resolve(dir) : Promise.reject(`unknown folder ${call.args.directory}`);
          }
          if (call.cmd === 'shell:path.join') return Promise.resolve(call.args.parts.join('/').replace(/\/+/g, '/'));
          const rule = fake.auto[call.cmd];
          if (rule && 'error' in rule) return Promise.reject(rule.error);
          if (rule) return Promise.resolve(copy(rule.value));
          return new Promise((resolve, reject) => fake.pending.push({ cmd: call.cmd, args: call.args, resolve, reject }));
        },
      },
    },
  };
}

export const HOME = '/home/me';
export const DIRS = {
  desktop: `${HOME}/Desktop`,
  documents: `${HOME}/Documents`,
  downloads: `${HOME}/Downloads`,
  pictures: `${HOME}/Pictures`,
  audio: `${HOME}/Music`,
  video: `${HOME}/Videos`,
  home: HOME,
};

/**
 * Opens the page. auto: answers given at once, by command ({value} or {error}); other commands
 * wait for the test. Light appearance unless dark is asked for. clock: a fixed Date.now, with
 * intervals that run at __fake.advance(ms).
 */
export async function open(session, { auto = {}, width = 840, height = 620, dark = false, reducedMotion = true, clock } = {}) {
  const page = await session.browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.setDefaultTimeout(WAIT_MS);
  await page.setViewport({ width, height });
  await page.emulateMediaFeatures([
    { name: 'prefers-color-scheme', value: dark ? 'dark' : 'light' },
    { name: 'prefers-reduced-motion', value: reducedMotion ? 'reduce' : 'no-preference' },
  ]);
  await page.setRequestInterception(true);
  page.on('request', async (request) => {
    const url = new URL(request.url());
    if (url.origin !== ORIGIN) return request.abort();
    let file = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    let body;
    try {
      body = await readFile(path.join(PAGE_DIR, path.normalize(file)));
    } catch {
      file = 'index.html';
      body = await readFile(path.join(PAGE_DIR, file)).catch(() => '');
    }
    const headers = file.endsWith('.html') ? { 'Content-Security-Policy': POLICY } : {};
    await request.respond({ status: 200, headers, contentType: TYPES[path.extname(file)] ?? 'application/octet-stream', body });
  });
  await page.evaluateOnNewDocument(installFakeBridge, { auto, dirs: DIRS, clock });
  await page.goto(`${ORIGIN}/`, { waitUntil: 'domcontentloaded' });
  return { page, errors };
}

export async function calls(page, cmd) {
  return page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);
}

/** Waits until the page sent cmd at least n times; gives those calls. */
export async function waitForCall(page, cmd, n = 1) {
  try {
    await page.waitForFunction((c, k) => window.__fake.calls.filter((x) => x.cmd === c).length >= k, { timeout: WAIT_MS }, cmd, n);
  } catch (error) {
    const seen = await calls(page);
    throw new Error(`waited for ${n} × ${cmd}; the page sent ${JSON.stringify(seen.map((x) => x.cmd))}`, { cause: error });
  }
  return calls(page, cmd);
}

export async function answer(page, cmd, value) {
  await waitForPending(page, cmd);
  return page.evaluate((c, v) => window.__fake.answer(c, v), cmd, value);
}

export async function fail(page, cmd, text) {
  await waitForPending(page, cmd);
  return page.evaluate((c, t) => window.__fake.fail(c, t), cmd, text);
}

async function waitForPending(page, cmd) {
  await page.waitForFunction((c) => window.__fake.pending.some((p) => p.cmd === c), { timeout: WAIT_MS }, cmd);
}

export async function setAuto(page, cmd, rule) {
  await page.evaluate((c, r) => {
    window.__fake.auto[c] = r;
  }, cmd, rule);
}

/** The application's way of sending an event: name and the payload as JSON text. */
export async function emit(page, name, payload) {
  await page.evaluate((n, json) => window.__veskEmit(n, json), name, JSON.stringify(payload));
}

export async function waitForText(page, text, scope = 'body') {
  try {
    await page.waitForFunction((t, s) => document.querySelector(s)?.innerText.includes(t), { timeout: WAIT_MS }, text, scope);
  } catch (error) {
    const shown = await page.evaluate((s) => document.querySelector(s)?.innerText ?? '(nothing)', scope);
    throw new Error(`waited for ${JSON.stringify(text)} in ${scope}; it shows:\n${shown}`, { cause: error });
  }
}

export async function textOf(page, selector) {
  return page.$eval(selector, (el) => el.innerText);
}

function findButton(label) {
  const named = (b) => {
    const text = b.innerText.trim();
    return text === label || text.split('\n')[0].trim() === label || b.getAttribute('aria-label') === label;
  };
  return [...document.querySelectorAll('button')].find(named) ?? null;
}

/** Clicks the first button whose text (its first line, for a nav entry with a count) or
 *  aria-label is the given label. */
export async function clickButton(page, label) {
  let handle;
  try {
    handle = await page.waitForFunction(findButton, { timeout: WAIT_MS }, label);
  } catch (error) {
    const shown = await page.evaluate(() => [...document.querySelectorAll('button')].map((b) => b.innerText.trim() || b.getAttribute('aria-label')));
    throw new Error(`no button ${JSON.stringify(label)}; the page has ${JSON.stringify(shown)}`, { cause: error });
  }
  await handle.asElement().click();
}

export async function buttonState(page, label) {
  const found = (await page.evaluateHandle(findButton, label)).asElement();
  if (!found) return null;
  // a busy button is aria-disabled, so it keeps the focus
  return found.evaluate((b) => ({ disabled: b.disabled || b.getAttribute('aria-disabled') === 'true', busy: b.getAttribute('aria-busy') === 'true' }));
}

export async function shot(page, name) {
  await mkdir(SHOT_DIR, { recursive: true });
  const violations = await page.evaluate(() => window.__fake.violations);
  if (violations.length > 0) throw new Error(`the page broke its content security policy: ${violations.join('; ')}`);
  // transitions jump to their end, so a person sees the settled page
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; }' });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.screenshot({ path: path.join(SHOT_DIR, `${name}.png`) });
}

export async function computed(page, selector, property) {
  return page.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p), property);
}
