// What the page tests share: one headless Chromium per test file, a loopback site that serves the
// two pages with their build-time placeholders filled in and a scripted hub on the same origin,
// and a stand-in for the shell's page API that records every command and answers like the
// native side would, or as a case scripts it.

import assert from 'node:assert/strict';
import { readFile, mkdir } from 'node:fs/promises';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, '..');
const screenshotDir = path.resolve(uiDir, '../../build/page-screenshots');

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.OSTREL_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox'],
  });
}

// A reply of the scripted hub: { status, json } or { status, body, headers }, or one of these.
export const HANG = Object.freeze({ hang: true });  // never answered until the site closes
// The head and the start of a body, then the connection is cut: the body cannot be read. (A
// connection cut before any answer would be sent again by the browser, and counted twice.)
export const CUT = Object.freeze({ cut: true });

// The hub of a good day; a case replaces the routes it is about.
export function goodHub() {
  return {
    'GET /api/v1/health': { json: { ok: true } },
    'POST /api/v1/auth/email/start': { json: { dev_code: '123456', channel: 'log' } },
    'POST /api/v1/auth/email/verify': { json: { token: 'tok-new' } },
    'GET /api/v1/host/me': { json: { nodes: [{ node_id: 'dev_0123abcd', state: 'online' }] } },
    'GET /api/v1/wallet': { json: { balance_usd: 12.5 } },
    'POST /api/v1/auth/logout': { json: { ok: true } },
  };
}

// Serves /index.html and /setup.html and the hub's /api/ on one loopback port the system picks.
// `hub` maps "METHOD /path" to a reply or to a function of the recorded request giving one;
// it may be changed while the site runs. Every hub request is recorded with its raw body.
export async function startSite({ hub = goodHub(), mutate = (name, html) => html } = {}) {
  const templates = {
    '/index.html': await readFile(path.join(uiDir, 'index.html'), 'utf8'),
    '/setup.html': await readFile(path.join(uiDir, 'setup.html'), 'utf8'),
  };
  const requests = [];
  const hanging = new Set();
  const site = { hub, requests };

  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const url = new URL(req.url, site.origin);
    const template = templates[url.pathname];
    if (template !== undefined) {
      const html = mutate(url.pathname, template)
        .replaceAll('@OSTREL_HUB_BASE@', site.origin)
        .replaceAll('@OSTREL_HUB_WS@', site.ws)
        .replaceAll('@OSTREL_HUB_HOST@', site.host);
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(html);
      return;
    }
    // Pages of a case that points the page at another host name of this server ask cross-origin.
    const cors = {
      'access-control-allow-origin': '*',
      'access-control-allow-headers': 'authorization, content-type',
    };
    if (!url.pathname.startsWith('/api/')) {
      res.writeHead(404, cors);
      res.end();
      return;
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    const record = {
      method: req.method,
      path: url.pathname,
      headers: req.headers,
      body: Buffer.concat(chunks).toString('utf8'),
    };
    requests.push(record);
    let reply = site.hub[`${req.method} ${url.pathname}`] ?? { status: 404, json: { detail: 'not found' } };
    if (typeof reply === 'function') reply = reply(record);
    if (reply.hang) {
      hanging.add(res);
      return;
    }
    if (reply.cut) {
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': '64', ...cors });
      res.write('{"ok":');
      setImmediate(() => res.destroy());
      return;
    }
    const body = 'json' in reply ? JSON.stringify(reply.json) : reply.body ?? '';
    const type = 'json' in reply ? 'application/json' : 'text/html';
    res.writeHead(reply.status ?? 200, { 'content-type': type, ...cors, ...reply.headers });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  site.port = port;
  site.host = `127.0.0.1:${port}`;
  site.origin = `http://${site.host}`;
  site.ws = `ws://${site.host}/ws/node`;
  site.url = (page) => `${site.origin}/${page}`;
  site.hubRequests = (method, p) => requests.filter((r) => r.method === method && r.path === p);
  site.close = async () => {
    for (const res of hanging) res.destroy();
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  };
  return site;
}

// Runs in the page before its own scripts: the stand-in for the shell's page API. It keeps a
// small native state (token, agent, ComfyUI settings), refuses integer arguments the way the
// shell's argument decoding does, and takes per-command overrides: { reject: text },
// { rejectError: message }, { resolve: value } or { pending: true }.
function installPageApi(config) {
  const calls = [];
  const listeners = [];
  const state = {
    token: null,
    running: false,
    staysUp: true,  // an agent that came up stays up
    pid: 4100,
    comfy: { url: 'http://127.0.0.1:8188', install_dir: '', port: 8188 },
    probe: '{"device":"NVIDIA GeForce RTX 4090","ok":true,"version":"0.3.10","vram_gb":24.0}',
    hub: null,  // hub_endpoint's reply; set from the site's addresses when not given
    overrides: {},
    ...config,
  };
  const refuse = (name, cmd) => `命令 ${cmd} 的参数 ${name} 不对：expected an integer in range`;
  const integer = (value, max) => Number.isInteger(value) && value >= 0 && value <= max;
  const commands = {
    hub_endpoint: () => state.hub,
    load_token: () => state.token,
    save_token: ({ token }) => { state.token = token; return null; },
    clear_token: () => { state.token = null; return null; },
    node_running: () => state.running,
    start_node: ({ idleMinutes }) => {
      if (idleMinutes != null && !integer(idleMinutes, 2 ** 32 - 1)) throw refuse('idleMinutes', 'start_node');
      if (state.running) return 'already_running';
      state.running = state.staysUp;
      return `pid=${++state.pid}`;
    },
    stop_node: () => {
      if (!state.running) return 'not_running';
      state.running = false;
      return 'stopped';
    },
    comfy_load: () => state.comfy,
    comfy_save: ({ url, installDir, port }) => {
      if (!integer(port, 65535)) throw refuse('port', 'comfy_save');
      state.comfy = { url, install_dir: installDir, port };
      return state.comfy;
    },
    comfy_start: ({ installDir, port }) => {
      if (!integer(port, 65535)) throw refuse('port', 'comfy_start');
      if (!String(installDir).trim()) throw '先填 ComfyUI 安装目录（含 main.py 的那一层）';
      return `started pid=${++state.pid}`;
    },
    comfy_probe: ({ url }) => {
      const port = String(url).replace(/\/+$/, '').replace(/^(http:\/\/)+/, '').split(':').pop();
      if (!/^\d+$/.test(port) || Number(port) > 65535) throw '地址无法解析：invalid socket address syntax';
      return state.probe;
    },
  };
  window.__OSTREL__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const override = state.overrides[cmd];
      if (override) {
        if ('reject' in override) return Promise.reject(override.reject);
        if ('rejectError' in override) return Promise.reject(new Error(override.rejectError));
        if ('resolve' in override) return Promise.resolve(override.resolve);
        if (override.pending) return new Promise(() => {});
      }
      const command = commands[cmd];
      if (!command) return Promise.reject(`没有命令 ${cmd}`);
      try {
        return Promise.resolve(command(args ?? {}));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      listeners.push({ event, handler });
      return Promise.resolve(() => {});
    },
  };
  window.__stub = {
    calls,
    state,
    listeners: () => listeners.map((l) => l.event),
    emit(event, payload) {
      for (const l of listeners) if (l.event === event) l.handler({ event, payload });
    },
  };
}

// A fresh page at `name` on the site. `api` is the page API's state (null: no page API at all).
// The page's clock is Playwright's, paused: its timers run only when a case moves time on.
export async function openPage(browser, site, name, { api = {}, viewport = { width: 520, height: 560 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const problems = [];
  const consoleLines = [];
  page.on('pageerror', (e) => problems.push(e));
  page.on('console', (m) => consoleLines.push({ type: m.type(), text: m.text() }));
  if (api) await page.addInitScript(installPageApi, { hub: { base: site.origin, ws: site.ws }, ...api });
  await page.clock.install({ time: new Date('2026-03-01T09:00:00Z') });
  await page.clock.pauseAt(new Date('2026-03-01T09:00:01Z'));
  await page.goto(site.url(name));
  return {
    page,
    problems,
    consoleLines,
    close: () => context.close(),
    calls: (cmd) => page.evaluate((c) => window.__stub.calls.filter((x) => !c || x.cmd === c), cmd),
    stub: (fn, arg) => page.evaluate(fn, arg),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]),
  };
}

// Polls until probe() gives a value that passes `accept`, then returns it; fails with the last
// value seen. Waiting here is for the page's own promises (commands, hub replies), never for
// page timers, which only the paused clock moves.
export async function until(probe, accept, what, limitMs = 5000) {
  const deadline = Date.now() + limitMs;
  let last;
  for (;;) {
    last = await probe();
    if (accept(last)) return last;
    if (Date.now() > deadline) assert.fail(`${what}: still ${JSON.stringify(last)}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export const textOf = (page, selector) => page.locator(selector).textContent();

// The log view as drawn: the page draws it in the next animation frame, which only the paused
// clock brings.
export async function shownLog(page) {
  await page.clock.runFor(16);
  return textOf(page, '#log');
}

export async function expectText(page, selector, expected) {
  const seen = await until(() => textOf(page, selector), (t) => t === expected, `${selector} should read ${JSON.stringify(expected)}`);
  assert.equal(seen, expected);
}

export async function expectCalls(pageHandle, cmd, count) {
  return until(() => pageHandle.calls(cmd), (c) => c.length >= count, `${count} call(s) of ${cmd}`);
}

export async function screenshot(page, name) {
  await mkdir(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage: true });
}
