// What the console's browser tests share: a marvok-sim with its API on a
// loopback address of the test's own, Debian's chromium driven by
// playwright-core, the library read through marvok-read, and bounded waits.
import { spawn, execFile } from 'node:child_process';
import net from 'node:net';
import { createRequire } from 'node:module';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

const need = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through ctest (label browser)`);
  return value;
};

export const env = {
  sim: need('MARVOK_SIM'),
  read: need('MARVOK_READ'),
  library: need('MARVOK_LIBRARY'),
  chromium: need('MARVOK_CHROMIUM'),
  nodeModules: need('MARVOK_NODE_MODULES'),
  artifacts: need('MARVOK_ARTIFACTS'),
};
mkdirSync(env.artifacts, { recursive: true });

const require = createRequire(path.join(env.nodeModules, 'package.json'));
const { chromium } = require('playwright-core');
// axe-core's script, put into a page to check it as assistive technology reads it.
export const axeScript = require.resolve('axe-core/axe.min.js');

// Consecutive addresses from 127.B.0.1 for the instruments and 127.B.250.1
// for the API, with B drawn at random as the other tests draw their
// addresses; a clash with a test running beside this one makes the simulator
// exit, and another B is tried.
export function addressAt(block, index) {
  const n = index + 1;
  return `127.${block}.${n >> 8}.${n & 255}`;
}

function once(child, pattern, ms) {
  return new Promise((resolve, reject) => {
    let seen = '';
    let errors = '';
    const timer = setTimeout(() => {
      cleanup();
      reject(new Error(`no '${pattern}' from marvok-sim within ${ms} ms; it said: ${seen}${errors}`));
    }, ms);
    const onOut = (chunk) => {
      seen += chunk;
      const match = pattern.exec(seen);
      if (match) {
        cleanup();
        resolve(match);
      }
    };
    const onErr = (chunk) => { errors += chunk; };
    const onExit = (code) => {
      cleanup();
      const error = new Error(`marvok-sim exited (${code}) before it was ready: ${errors.trim()}`);
      error.exitCode = code;
      reject(error);
    };
    const cleanup = () => {
      clearTimeout(timer);
      child.stdout.off('data', onOut);
      child.stderr.off('data', onErr);
      child.off('exit', onExit);
    };
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', onOut);
    child.stderr.on('data', onErr);
    child.on('exit', onExit);
  });
}

// Starts marvok-sim on `count` instruments; resolves once it prints the
// console's address.
export async function startSim({ count, args = [], block, readyMs = 30000 }) {
  for (let attempt = 0; ; attempt += 1) {
    const b = block ?? 1 + Math.floor(Math.random() * 254);
    const first = addressAt(b, 0);
    const last = addressAt(b, count - 1);
    const http = `127.${b}.250.1:8080`;
    const child = spawn(env.sim, ['--listen', `${first}-${last}`, '--http', http, ...args],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    try {
      const match = await once(child, /console on (http:\/\/\S+)/, readyMs);
      const url = new URL(match[1]);
      child.stdout.resume();
      child.stderr.resume();
      return {
        child, block: b, http, url: url.toString(), origin: url.origin, token: url.searchParams.get('token'),
        address: (index) => addressAt(b, index),
        stop: () => stopChild(child),
      };
    } catch (error) {
      await stopChild(child);
      if (error.exitCode === 2 && block === undefined && attempt < 4) continue;
      throw error;
    }
  }
}

export function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// The API, as a script would use it, to check what the page did.
export async function api(sim, method, pathname, body) {
  const url = new URL(pathname, sim.origin);
  const headers = {};
  if (sim.token) headers.Authorization = `Bearer ${sim.token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const response = await fetch(url, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(10000),
  });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : null };
}

// One measurement through the library, as a host reads it. marvok-read's own
// waits bound it (8 s for a silent instrument); the time-out is a backstop.
export function readLibrary(address, measure = 'fpm') {
  return new Promise((resolve, reject) => {
    execFile(env.read, ['--json', '--quiet', '--no-summary', '--measure', measure, '--library', env.library, address],
      { timeout: 30000 }, (error, stdout, stderr) => {
        const line = stdout.trim().split('\n').pop();
        try {
          // marvok-read names the library's sentinels; they are given back
          // as the library returned them.
          const row = JSON.parse(line);
          resolve({ 'no reply': 99998, 'no connection': 99999 }[row.status] ?? row[measure]);
        } catch (parseError) {
          reject(new Error(`marvok-read gave '${stdout}' ${stderr} ${error || ''}`));
        }
      });
  });
}

// Polls a plant in the background, as a host would, until stopped.
export function pollInBackground(addresses, seconds) {
  return spawn(env.read, ['--quiet', '--no-summary', '--every', String(seconds), '--count', '1000', '--library',
    env.library, ...addresses], { stdio: 'ignore' });
}

export async function launchBrowser() {
  // launch() gives every run a fresh profile in a directory of its own.
  return chromium.launch({
    executablePath: env.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    timeout: 30000,
  });
}

// Opens the console in a fresh context; `opening` is when the page was asked
// for. `problems` gathers script errors, console errors, and every answer of
// 400 or more and every request that failed, as "STATUS PATH" or
// "failed PATH: REASON": a test allows the ones it provokes by name, through
// unexpected() below, rather than letting a kind of failure through wholesale.
export async function openConsole(browser, sim, { viewport = { width: 1440, height: 900 }, hash = '',
  deviceScaleFactor = 1, initScript = null } = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true, deviceScaleFactor });
  context.setDefaultTimeout(15000);
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    // The failed loads themselves are in problems with their address, below.
    if (message.type() === 'error' && !/^Failed to load resource/.test(message.text())) {
      problems.push(`console: ${message.text()}`);
    }
  });
  const where = (url) => {
    const parsed = new URL(url);
    parsed.searchParams.delete('token');
    return parsed.pathname + (parsed.search === '?' ? '' : parsed.search);
  };
  page.on('response', (response) => {
    if (response.status() >= 400) problems.push(`${response.status()} ${where(response.url())}`);
  });
  page.on('requestfailed', (request) => {
    if (!request.url().startsWith('http')) return;
    problems.push(`failed ${where(request.url())}: ${request.failure()?.errorText}`);
  });
  const opening = Date.now();
  await page.goto(sim.url + hash);
  return { context, page, problems, opening };
}

// Shows one instrument in `page`: filters the table down to it, clicks its
// row and waits for its settings, as a person would before changing them.
export async function chooseInstrumentOn(page, address) {
  await pickInstrumentOn(page, address);
  await eventually(async () => (await page.inputValue('#set-fpm')) !== '', { what: `${address}'s settings` });
}

// Clicks the instrument's row, and waits only for the pane to name it.
export async function pickInstrumentOn(page, address) {
  await page.fill('#filter', address);
  await page.press('#filter', 'Enter');
  await page.locator('#plant-count', { hasText: '1 matching' }).waitFor();
  const row = page.locator(`#plant-rows tr[data-index="0"][data-address="${address}"]`);
  await row.waitFor();
  await row.locator('td').nth(1).click();
  await page.locator('#inst-address', { hasText: address }).waitFor();
}

// The problems no pattern in `allowed` accounts for.
export function unexpected(problems, allowed) {
  return problems.filter((problem) => !allowed.some((pattern) => pattern.test(problem)));
}

// Waits, bounded, until check() returns something truthy, and returns it.
export async function eventually(check, { ms = 15000, every = 100, what = 'the condition' } = {}) {
  const until = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > until) throw new Error(`${what} did not come within ${ms} ms (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, every));
  }
}

// A host of the test's own on loopback address `from`: one Modbus/TCP read
// of `count` input registers from `first` on `address`, on a connection of
// its own. Resolves with the words read (null when no reply came within
// `ms`), the client as the simulator names it (ADDR:PORT) and when the
// request was sent and the reply came.
export function readInput(address, { from, first = 0, count = 2, transaction = 1, ms = 5000 }) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: address, port: 502, localAddress: from });
    const result = { words: null, client: null, sentAt: 0, answeredAt: 0 };
    let received = Buffer.alloc(0);
    const timer = setTimeout(() => socket.destroy(), ms);
    socket.on('connect', () => {
      result.client = `${socket.localAddress}:${socket.localPort}`;
      const request = Buffer.from([transaction >> 8, transaction & 255, 0, 0, 0, 6, 1, 4, first >> 8, first & 255, 0, count]);
      result.sentAt = Date.now();
      socket.write(request);
    });
    socket.on('data', (chunk) => {
      received = Buffer.concat([received, chunk]);
      if (received.length >= 9 && received.length >= 6 + received.readUInt16BE(4)) {
        result.answeredAt = Date.now();
        if (!(received[7] & 0x80)) {
          result.words = [];
          for (let i = 0; i < received[8] / 2; i += 1) result.words.push(received.readUInt16BE(9 + 2 * i));
        }
        socket.end();
      }
    });
    socket.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(result);
    });
  });
}
