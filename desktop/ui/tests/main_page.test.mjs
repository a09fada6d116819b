// The main page in a real browser against a scripted hub and a stand-in page API.

import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';

import {
  CUT, HANG, expectCalls, expectText, goodHub, launchBrowser, openPage, screenshot, shownLog, startSite, textOf,
  until,
} from './harness.mjs';

// A port that was free a moment ago: nothing listens there.
async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Runs body with a fresh site and main page, and stops both whatever happens.
async function withMain({ hub = {}, api = {}, mutate } = {}, body) {
  const site = await startSite({ hub: { ...goodHub(), ...hub }, mutate });
  const p = await openPage(browser, site, 'index.html', { api });
  try {
    await body({ site, p, page: p.page });
    assert.deepEqual(p.problems, [], 'no uncaught page errors');
  } finally {
    await p.close();
    await site.close();
  }
}

const ONLINE_HINT = '已上线：Hub 会把空闲机器的任务派给本机；你使用电脑时会自动让出。';
const hasClass = (page, selector, name) => page.locator(selector).evaluate((el, n) => el.classList.contains(n), name);
const isHidden = (page, selector) => page.locator(selector).evaluate((el) => el.hidden);

// Logs in through the box with the code the hub hands back.
async function logInThroughBox(page, email = 'owner@example.com') {
  if (await isHidden(page, '#loginBox')) await page.click('#login');
  await page.fill('#email', email);
  await page.click('#sendCode');
  await until(() => page.inputValue('#code'), (v) => v.length === 6, 'the code filled in from dev_code');
  await page.click('#verifyCode');
  await expectText(page, '#login', '退出登录');
}

describe('start-up', () => {
  it('without a stored token stays logged out and starts nothing', async () => {
    await withMain({}, async ({ site, p, page }) => {
      await expectText(page, '#hub', `${site.host} · 在线`);
      await expectText(page, '#proc', '未运行');
      assert.equal(await textOf(page, '#auth'), '未登录');
      assert.equal(await textOf(page, '#node'), '—');
      assert.equal(await textOf(page, '#login'), '登录');
      assert.equal(await textOf(page, '#toggle'), '启动接单');
      assert.equal(await textOf(page, '#log'), '（启动接单后显示 agent 输出）');
      assert.equal(await isHidden(page, '#loginBox'), true);
      assert.equal(await isHidden(page, '#booterr'), true);
      const calls = (await p.calls()).map((c) => c.cmd);
      assert.equal(calls[0], 'hub_endpoint', 'the hub address is asked first');
      assert.ok(calls.includes('load_token') && calls.includes('node_running'));
      assert.ok(!calls.includes('start_node'));
      assert.deepEqual(await p.stub(() => window.__stub.listeners()), ['agent-log']);
      assert.equal(site.hubRequests('GET', '/api/v1/host/me').length, 0, 'no token, no account call');
      const [health] = site.hubRequests('GET', '/api/v1/health');
      assert.equal(health.headers.authorization, undefined);
      assert.equal(await page.locator('#hub').getAttribute('title'), `${site.origin}/api/v1/health → 200`);
      await screenshot(page, 'main-logged-out');
    });
  });

  it('with a token the hub accepts shows node and balance and starts the agent with 5 idle minutes', async () => {
    await withMain({ api: { token: 'tok-1' } }, async ({ site, p, page }) => {
      await expectText(page, '#node', 'dev_0123abcd · online · 余额 $12.5000');
      await expectText(page, '#proc', '已启动（pid=4101）');
      assert.equal(await textOf(page, '#auth'), '已登录');
      assert.equal(await textOf(page, '#login'), '退出登录');
      assert.equal(await textOf(page, '#toggle'), '停止接单');
      assert.equal(await textOf(page, '#toggleHint'), ONLINE_HINT);
      assert.deepEqual((await p.calls('start_node')).map((c) => c.args), [{ idleMinutes: 5 }]);
      assert.equal(await shownLog(page), `[ui] 已登录，自动上线 → 启动 agent（${site.ws}）`);
      const me = site.hubRequests('GET', '/api/v1/host/me');
      const wallet = site.hubRequests('GET', '/api/v1/wallet');
      assert.equal(me.length, 1);
      assert.equal(wallet.length, 1);
      assert.equal(me[0].headers.authorization, 'Bearer tok-1');
      assert.equal(wallet[0].headers.authorization, 'Bearer tok-1');
      assert.ok(site.requests.indexOf(me[0]) < site.requests.indexOf(wallet[0]), 'the wallet is asked after host/me');
      // The re-check after the start finds the agent up.
      await page.clock.runFor(1800);
      await expectText(page, '#proc', '运行中（已上线）');
      assert.equal(await textOf(page, '#toggleHint'), ONLINE_HINT);
      await p.emit('agent-log', '[ostrel-agent] 已连接 hub，节点 dev_0123abcd 在线');
      await screenshot(page, 'main-logged-in-running');
    });
  });

  it('a token the hub refuses with 401 is cleared and nothing starts', async () => {
    await withMain({ api: { token: 'stale' }, hub: { 'GET /api/v1/host/me': { status: 401, json: { detail: 'expired' } } } },
      async ({ site, p, page }) => {
        await expectCalls(p, 'clear_token', 1);
        await expectText(page, '#auth', '未登录');
        assert.equal(await textOf(page, '#login'), '登录');
        assert.equal(await textOf(page, '#node'), '—');
        assert.equal(await p.stub(() => window.__stub.state.token), null);
        assert.equal(site.hubRequests('GET', '/api/v1/wallet').length, 0);
        await page.clock.runFor(3000);
        await expectText(page, '#proc', '未运行');
        assert.equal((await p.calls('start_node')).length, 0);
      });
  });

  it('reads the node row from what the hub answers', async () => {
    const cases = [
      { name: 'host/me cut off', me: CUT, wallet: { json: {} }, row: /^读取失败：.+/ },
      { name: 'no nodes, no balance', me: { json: { nodes: [] } }, wallet: { json: {} }, row: '尚无节点 · 余额 $0.0000' },
      { name: 'no node list, wallet not JSON', me: { json: {} }, wallet: { status: 500, body: '<h1>oops</h1>' },
        row: '尚无节点 · 余额 $0.0000' },
      { name: 'null balance, wallet cut off', me: { json: { nodes: [{ node_id: 'node_89abcdef', state: 'busy' }] } },
        wallet: CUT, row: 'node_89abcdef · busy · 余额 $0.0000' },
      { name: 'host/me not JSON', me: { status: 502, body: 'bad gateway' }, wallet: { json: {} }, row: /^读取失败：/ },
    ];
    for (const c of cases) {
      await withMain({ api: { token: 'tok-1' }, hub: { 'GET /api/v1/host/me': c.me, 'GET /api/v1/wallet': c.wallet } },
        async ({ page, p }) => {
          const row = await until(() => textOf(page, '#node'), (t) => t !== '—', c.name);
          if (c.row instanceof RegExp) assert.match(row, c.row, c.name);
          else assert.equal(row, c.row, c.name);
          // A hub that cannot be read leaves the owner logged in, and the agent needs no hub login.
          assert.equal(await textOf(page, '#auth'), '已登录', c.name);
          await expectText(page, '#login', '退出登录');
          await expectCalls(p, 'start_node', 1);
        });
    }
  });

  it('with a stored token and no hub to reach stays logged in and starts the agent', async () => {
    const dead = await freePort();
    await withMain({ api: { token: 'tok-1', hub: { base: `http://127.0.0.1:${dead}`, ws: `ws://127.0.0.1:${dead}/ws/node` } } },
      async ({ page, p }) => {
        await expectText(page, '#node', '读取失败：Failed to fetch');
        await expectText(page, '#hub', `127.0.0.1:${dead} · 连不上（TypeError）`);
        assert.equal(await textOf(page, '#auth'), '已登录');
        await expectText(page, '#login', '退出登录');
        await expectText(page, '#proc', '已启动（pid=4101）');
      });
  });

  it('takes the hub address from hub_endpoint, else keeps the built-in one', async () => {
    const cases = [
      { name: 'base with trailing slashes', api: (site) => ({ hub: { base: `http://localhost:${site.port}///`, ws: 'ws://localhost/x' } }),
        host: (site) => `localhost:${site.port}`, ws: () => 'ws://localhost/x' },
      { name: 'refused', api: () => ({ overrides: { hub_endpoint: { reject: 'boom' } } }),
        host: (site) => site.host, ws: (site) => site.ws, console: '读 Hub 地址失败，用内置常量' },
      { name: 'fields missing or empty', api: () => ({ hub: { ws: '' } }), host: (site) => site.host, ws: (site) => site.ws },
    ];
    for (const c of cases) {
      const site = await startSite({ hub: goodHub() });
      const p = await openPage(browser, site, 'index.html', { api: c.api(site) });
      try {
        const { page } = p;
        await expectText(page, '#hub', `${c.host(site)} · 在线`);
        const [health] = site.requests;
        assert.equal(health.path, '/api/v1/health', c.name);
        assert.equal(health.headers.host, c.host(site), c.name);
        await page.click('#toggle');
        const expected = `[ui] 手动启动 → 启动 agent（${c.ws(site)}）`;
        await until(() => shownLog(page), (t) => t === expected, c.name);
        if (c.console) assert.ok(p.consoleLines.some((l) => l.text.includes(c.console)), c.name);
      } finally {
        await p.close();
        await site.close();
      }
    }
  });
});

describe('hub health', () => {
  it('shows each answer of the health call', async () => {
    const cases = [
      { name: 'ok', reply: { json: { ok: true } }, row: '在线', title: '→ 200' },
      { name: 'not ok, any status', reply: { status: 503, json: { ok: false } }, row: '异常', title: '→ 503' },
      { name: 'not JSON', reply: { body: '<html>maintenance</html>' }, row: '连不上（SyntaxError）', title: '失败：' },
      { name: 'cut off in the body', reply: CUT, row: '连不上（TypeError）', title: '失败：' },
      { name: 'no answer in 3 s', reply: HANG, row: '连不上（AbortError）', title: '失败：', waitFor3s: true },
    ];
    for (const c of cases) {
      await withMain({ hub: { 'GET /api/v1/health': c.reply } }, async ({ site, page }) => {
        if (c.waitFor3s) {
          await until(async () => site.hubRequests('GET', '/api/v1/health').length, (n) => n === 1, 'the health call sent');
          await page.clock.runFor(2999);
          assert.equal(await textOf(page, '#hub'), `${site.host}（固定）`, `${c.name}: not yet given up`);
          await page.clock.runFor(1);
        }
        await expectText(page, '#hub', `${site.host} · ${c.row}`);
        const title = await page.locator('#hub').getAttribute('title');
        assert.ok(title.startsWith(`${site.origin}/api/v1/health `) && title.includes(c.title), `${c.name}: ${title}`);
      });
    }
  });

  it('asks again every 10 s, with no-store', async () => {
    await withMain({ hub: { 'GET /api/v1/health': CUT } }, async ({ site, page }) => {
      await expectText(page, '#hub', `${site.host} · 连不上（TypeError）`);
      site.hub['GET /api/v1/health'] = { json: { ok: true } };
      await page.clock.runFor(9999);
      assert.equal(site.hubRequests('GET', '/api/v1/health').length, 1);
      await page.clock.runFor(1);
      await expectText(page, '#hub', `${site.host} · 在线`);
      const calls = site.hubRequests('GET', '/api/v1/health');
      assert.equal(calls.length, 2);
      assert.equal(calls[1].headers['cache-control'], 'no-cache', 'no-store asks the network, not the cache');
    });
  });
});

describe('the agent process', () => {
  it('a failed start shows its reason in the row, the hint and the log, and the re-check keeps it', async () => {
    const reason = '找不到接单程序 ostrel-agent。已查找：/opt/ostrel/ostrel-agent.exe。安装包可能不完整，请重新安装 App。';
    for (const override of [{ reject: reason }, { rejectError: reason }]) {
      await withMain({ api: { overrides: { start_node: override } } }, async ({ site, page }) => {
        await expectText(page, '#proc', '未运行');
        await page.click('#toggle');
        await expectText(page, '#proc', '启动失败：' + reason);
        assert.equal(await hasClass(page, '#proc', 'err'), true);
        assert.equal(await textOf(page, '#toggleHint'), '启动失败：' + reason);
        assert.equal(await hasClass(page, '#toggleHint', 'err'), true);
        assert.equal(await shownLog(page), `[ui] 手动启动 → 启动 agent（${site.ws}）\n[ui] 启动失败：${reason}`);
        assert.equal(await page.isEnabled('#toggle'), true);
        await page.clock.runFor(1800);
        await expectText(page, '#proc', '未运行');
        assert.equal(await textOf(page, '#toggleHint'), '启动失败：' + reason);
        await page.click('#toggle');
        await expectText(page, '#proc', '启动失败：' + reason);
        await screenshot(page, 'main-start-failed');
      });
    }
  });

  it('an agent that does not stay up is reported after the re-check', async () => {
    await withMain({ api: { staysUp: false } }, async ({ page, p }) => {
      await expectText(page, '#proc', '未运行');
      await page.click('#toggle');
      await expectText(page, '#proc', '已启动（pid=4101）');
      assert.equal(await textOf(page, '#toggle'), '停止接单');
      await p.emit('agent-log', '[ostrel-agent] 连不上 hub：connection refused');
      await p.emit('agent-log', '[agent] 输出结束（进程可能已退出）');
      await page.clock.runFor(1799);
      assert.equal(await textOf(page, '#toggleHint'), ONLINE_HINT);
      await page.clock.runFor(1);
      await expectText(page, '#toggleHint', '进程没保持运行，原因见下方日志。');
      assert.equal(await hasClass(page, '#toggleHint', 'err'), false);
      assert.equal(await textOf(page, '#proc'), '未运行');
      assert.equal(await textOf(page, '#toggle'), '启动接单');
    });
  });

  it('"already_running" reads as online', async () => {
    await withMain({ api: { overrides: { start_node: { resolve: 'already_running' } } } }, async ({ page }) => {
      await expectText(page, '#proc', '未运行');
      await page.click('#toggle');
      await expectText(page, '#proc', '运行中（已上线）');
      assert.equal(await textOf(page, '#toggleHint'), ONLINE_HINT);
    });
  });

  it('asks for 0 idle minutes in test mode and 5 otherwise', async () => {
    for (const [ticked, idleMinutes] of [[false, 5], [true, 0]]) {
      await withMain({}, async ({ page, p }) => {
        await expectText(page, '#proc', '未运行');
        assert.equal(await page.isChecked('#testMode'), false, 'unticked at load');
        if (ticked) await page.check('#testMode');
        await page.click('#toggle');
        const [call] = await expectCalls(p, 'start_node', 1);
        assert.deepEqual(call.args, { idleMinutes });
      });
    }
  });

  it('the 3 s poll mirrors node_running and never starts the agent', async () => {
    await withMain({}, async ({ page, p }) => {
      await expectText(page, '#proc', '未运行');
      const before = (await p.calls('node_running')).length;
      await p.stub(() => { window.__stub.state.running = true; });
      await page.clock.runFor(3000);
      await expectText(page, '#proc', '运行中（已上线）');
      assert.equal(await textOf(page, '#toggle'), '停止接单');
      assert.equal((await p.calls('node_running')).length, before + 1);
      await p.stub(() => { window.__stub.state.running = false; });
      await page.clock.runFor(9000);
      await expectText(page, '#proc', '未运行');
      assert.equal((await p.calls('start_node')).length, 0);
    });
  });

  it('a refused status read or stop is shown in the danger colour', async () => {
    const poisoned = 'poisoned lock: another task failed inside';
    await withMain({ api: { running: true } }, async ({ page, p }) => {
      await expectText(page, '#proc', '运行中（已上线）');
      // The stop fails, and the status read that follows it does not come back.
      await p.stub((text) => {
        window.__stub.state.overrides.stop_node = { reject: text };
        window.__stub.state.overrides.node_running = { pending: true };
      }, poisoned);
      await page.click('#toggle');
      await expectText(page, '#proc', '停止失败：' + poisoned);
      assert.equal(await hasClass(page, '#proc', 'err'), true);
      assert.equal(await textOf(page, '#toggle'), '停止接单');
      await p.stub((text) => { window.__stub.state.overrides.node_running = { reject: text }; }, poisoned);
      await page.clock.runFor(3000);
      await expectText(page, '#proc', '状态读取失败：' + poisoned);
      assert.equal(await hasClass(page, '#proc', 'err'), true);
      assert.equal(await textOf(page, '#toggle'), '停止接单', 'the toggle keeps its text');
    });
  });
});

describe('login and logout', () => {
  it('a manual stop holds back the automatic start until a manual start', async () => {
    await withMain({ api: { token: 'tok-1' }, hub: { 'POST /api/v1/auth/email/verify': { json: { token: 'tok-2' } } } },
      async ({ site, page, p }) => {
        await expectText(page, '#proc', '已启动（pid=4101）');
        await page.clock.runFor(1800);
        await expectText(page, '#proc', '运行中（已上线）');
        await page.click('#toggle');
        await expectText(page, '#proc', '未运行');
        assert.equal(await textOf(page, '#toggleHint'), '已停止接单。想继续出租，点「启动接单」。');
        assert.equal(await textOf(page, '#toggle'), '启动接单');

        await page.click('#login');
        await expectText(page, '#auth', '未登录');
        assert.equal(await textOf(page, '#node'), '—');
        assert.equal(await textOf(page, '#login'), '登录');
        const [logout] = site.hubRequests('POST', '/api/v1/auth/logout');
        assert.equal(logout.headers.authorization, 'Bearer tok-1');
        assert.equal(logout.body, '');
        await expectCalls(p, 'clear_token', 1);
        assert.equal((await p.calls('stop_node')).length, 1, 'logout stops nothing that does not run');

        await logInThroughBox(page);
        await expectText(page, '#node', 'dev_0123abcd · online · 余额 $12.5000');
        assert.deepEqual((await p.calls('save_token')).map((c) => c.args), [{ token: 'tok-2' }]);
        assert.equal(site.hubRequests('GET', '/api/v1/host/me').at(-1).headers.authorization, 'Bearer tok-2');
        await page.clock.runFor(3000);
        assert.equal((await p.calls('start_node')).length, 1, 'neither the login nor the poll started it');

        await page.click('#toggle');
        await expectText(page, '#proc', '已启动（pid=4102）');
        assert.equal((await p.calls('start_node')).length, 2);
      });
  });

  it('a logout stops a running agent and the next login starts it again', async () => {
    await withMain({ api: { token: 'tok-1' } }, async ({ page, p }) => {
      await expectText(page, '#proc', '已启动（pid=4101）');
      await page.clock.runFor(1800);
      await expectText(page, '#proc', '运行中（已上线）');
      await page.click('#login');
      await expectCalls(p, 'stop_node', 1);
      await expectText(page, '#proc', '未运行');
      assert.equal(await textOf(page, '#toggleHint'), ONLINE_HINT, 'the logout leaves the hint alone');
      await logInThroughBox(page);
      await expectText(page, '#proc', '已启动（pid=4102）');
      assert.deepEqual((await p.calls('start_node')).map((c) => c.args), [{ idleMinutes: 5 }, { idleMinutes: 5 }]);
    });
  });

  it('the login button opens and closes the box while logged out', async () => {
    await withMain({}, async ({ page }) => {
      await expectText(page, '#proc', '未运行');
      await page.click('#login');
      assert.equal(await isHidden(page, '#loginBox'), false);
      assert.equal(await textOf(page, '#loginHint'), '验证码会发送到邮箱，10 分钟内有效');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'email');
      assert.equal(await isHidden(page, '#codeRow'), true);
      await screenshot(page, 'main-login-box');
      await page.click('#login');
      assert.equal(await isHidden(page, '#loginBox'), true);
    });
  });

  it('sends the code request and shows each answer', async () => {
    const cases = [
      { name: 'dev code', reply: { json: { dev_code: '654321', channel: 'log' } },
        hint: '内测验证码：654321（已填入下方输入框）', code: '654321', row: true },
      { name: 'mailed', reply: { json: { channel: 'email' } },
        hint: '验证码已发送至 owner@example.com，请查收邮件（10 分钟内有效）', row: true },
      { name: 'only in the hub log', reply: { json: { channel: 'log' } },
        hint: '验证码没能发出邮件（发信通道未就绪），请联系管理员后再试', row: true, err: true },
      { name: 'no channel', reply: { json: {} }, hint: '验证码没能发出邮件（发信通道未就绪），请联系管理员后再试', row: true, err: true },
      { name: 'refused with detail', reply: { status: 429, json: { detail: '请求太频繁', error: 'rate' } },
        hint: '发送失败：请求太频繁', err: true },
      { name: 'refused with error', reply: { status: 400, json: { error: 'bad_email' } }, hint: '发送失败：bad_email', err: true },
      { name: 'not JSON', reply: { status: 500, body: '<h1>500</h1>' }, hint: /^发送失败：.+/, err: true },
      { name: 'no @', email: 'owner.example.com', hint: '请填写邮箱', err: true, sent: false },
    ];
    for (const c of cases) {
      await withMain({ hub: { 'POST /api/v1/auth/email/start': c.reply } }, async ({ site, page }) => {
        await page.click('#login');
        await page.fill('#email', c.email ?? '  Owner@Example.COM ');
        await page.click('#sendCode');
        const hint = await until(() => textOf(page, '#loginHint'), (t) => !t.startsWith('验证码会发送'), c.name);
        if (c.hint instanceof RegExp) assert.match(hint, c.hint, c.name);
        else assert.equal(hint, c.hint, c.name);
        assert.equal(await hasClass(page, '#loginHint', 'err'), !!c.err, c.name);
        assert.equal(await isHidden(page, '#codeRow'), !c.row, c.name);
        assert.equal(await page.inputValue('#code'), c.code ?? '', c.name);
        assert.equal(await page.isEnabled('#sendCode'), true, c.name);
        const sent = site.hubRequests('POST', '/api/v1/auth/email/start');
        if (c.sent === false) {
          assert.equal(sent.length, 0, c.name);
          return;
        }
        assert.equal(sent.length, 1, c.name);
        assert.equal(sent[0].body, '{"email":"owner@example.com"}', c.name);
        assert.equal(sent[0].headers['content-type'], 'application/json', c.name);
        if (c.name === 'dev code') await screenshot(page, 'main-login-code');
      });
    }
  });

  it('verifies the code and shows each refusal', async () => {
    const cases = [
      // The field takes at most 6 characters, so a blank costs one digit.
      { name: 'five characters after trimming', code: ' 12345', hint: '请输入 6 位验证码', sent: null },
      { name: 'six letters are sent as they are', code: 'abcdef', reply: { status: 400, json: { detail: '验证码错误或已过期' } },
        hint: '登录失败：验证码错误或已过期', sent: '{"email":"owner@example.com","code":"abcdef"}' },
      { name: 'refused with error', code: '123456', reply: { status: 403, json: { error: 'forbidden' } },
        hint: '登录失败：forbidden', sent: '{"email":"owner@example.com","code":"123456"}' },
      { name: 'cut off', code: '123456', reply: CUT, hint: /^登录失败：.+/,
        sent: '{"email":"owner@example.com","code":"123456"}' },
      { name: 'accepted', code: '123456', reply: { json: { token: 'tok-9' } }, hint: null,
        sent: '{"email":"owner@example.com","code":"123456"}' },
    ];
    for (const c of cases) {
      await withMain({ hub: { 'POST /api/v1/auth/email/verify': c.reply } }, async ({ site, page, p }) => {
        await page.click('#login');
        await page.fill('#email', ' OWNER@example.com');
        await page.click('#sendCode');
        await expectText(page, '#loginHint', '内测验证码：123456（已填入下方输入框）');
        await page.fill('#code', c.code);
        await page.click('#verifyCode');
        if (c.hint === null) {
          await expectText(page, '#login', '退出登录');
          await expectText(page, '#proc', '已启动（pid=4101）');
          assert.equal(await isHidden(page, '#loginBox'), true, c.name);
          assert.deepEqual((await p.calls('save_token')).map((x) => x.args), [{ token: 'tok-9' }], c.name);
          assert.equal(site.hubRequests('GET', '/api/v1/host/me')[0].headers.authorization, 'Bearer tok-9', c.name);
        } else {
          const hint = await until(() => textOf(page, '#loginHint'), (t) => !t.startsWith('内测验证码'), c.name);
          if (c.hint instanceof RegExp) assert.match(hint, c.hint, c.name);
          else assert.equal(hint, c.hint, c.name);
          assert.equal(await hasClass(page, '#loginHint', 'err'), true, c.name);
          assert.equal((await p.calls('save_token')).length, 0, c.name);
          assert.equal(await textOf(page, '#login'), '登录', c.name);
          assert.equal(await page.isEnabled('#verifyCode'), true, c.name);
        }
        const sent = site.hubRequests('POST', '/api/v1/auth/email/verify');
        assert.deepEqual(sent.map((r) => r.body), c.sent === null ? [] : [c.sent], c.name);
        if (c.sent !== null) assert.equal(sent[0].headers['content-type'], 'application/json', c.name);
      });
    }
  });

  it('a token that cannot be saved still logs the page in', async () => {
    await withMain({ api: { overrides: { save_token: { reject: '拒绝访问。 (os error 5)' } } } }, async ({ page, p }) => {
      await logInThroughBox(page);
      await expectText(page, '#node', 'dev_0123abcd · online · 余额 $12.5000');
      assert.ok(p.consoleLines.some((l) => l.type === 'error' && l.text.includes('保存登录态失败')));
      await expectCalls(p, 'start_node', 1);
    });
  });
});

describe('the log', () => {
  it('keeps the newest 200 lines, scrolled to the end', async () => {
    await withMain({}, async ({ page, p }) => {
      await expectText(page, '#proc', '未运行');
      await p.emit('agent-log', 'line 1');
      assert.equal(await shownLog(page), 'line 1', 'the first line replaces the placeholder');
      await page.evaluate(() => { for (let i = 2; i <= 201; i++) window.__stub.emit('agent-log', `line ${i}`); });
      const lines = (await shownLog(page)).split('\n');
      assert.equal(lines.length, 200);
      assert.equal(lines[0], 'line 2');
      assert.equal(lines[199], 'line 201');
      const atEnd = await page.locator('#log').evaluate((el) => el.scrollTop > 0 && el.scrollTop + el.clientHeight >= el.scrollHeight - 1);
      assert.equal(atEnd, true);
      await p.emit('agent-log', { not: 'a string' });
      assert.equal((await shownLog(page)).split('\n').at(-1), '{"not":"a string"}');
      await screenshot(page, 'main-log-full');
    });
  });

  it('draws the view once per frame, however many lines came in it', async () => {
    await withMain({}, async ({ page }) => {
      await expectText(page, '#proc', '未运行');
      await page.evaluate(() => {
        window.__draws = 0;
        new MutationObserver((records) => { window.__draws += records.length; })
          .observe(document.getElementById('log'), { childList: true, characterData: true, subtree: true });
      });
      const frames = [
        { lines: 5000, from: 0 },
        { lines: 3, from: 5000 },
      ];
      for (const frame of frames) {
        await page.evaluate(({ lines, from }) => {
          for (let i = from; i < from + lines; i++) window.__stub.emit('agent-log', `line ${i}`);
        }, frame);
        assert.equal(await page.evaluate(() => window.__draws), 0, 'nothing is drawn before the frame');
        const shown = (await shownLog(page)).split('\n');
        assert.equal(shown.length, Math.min(200, frame.from + frame.lines));
        assert.equal(shown.at(-1), `line ${frame.from + frame.lines - 1}`);
        assert.equal(await page.evaluate(() => window.__draws), 1, `${frame.lines} lines, one draw`);
        await page.evaluate(() => { window.__draws = 0; });
      }
      await page.clock.runFor(1000);
      assert.equal(await page.evaluate(() => window.__draws), 0, 'no new line, no draw');
    });
  });
});

describe('text from outside', () => {
  it('markup from the hub, the agent and error texts shows as text and runs nothing', async () => {
    const mark = (who) => `<img src=x onerror="window.__ran=(window.__ran||[]).concat('${who}')">`;
    await withMain({
      api: { token: 'tok-1', overrides: { start_node: { reject: mark('start error') } } },
      hub: {
        'GET /api/v1/host/me': { json: { nodes: [{ node_id: mark('node id'), state: '<b>online</b>' }] } },
        'POST /api/v1/auth/email/start': { status: 400, json: { detail: mark('hub detail') } },
      },
    }, async ({ page, p }) => {
      await expectText(page, '#node', `${mark('node id')} · <b>online</b> · 余额 $12.5000`);
      await expectText(page, '#proc', '启动失败：' + mark('start error'));
      await p.emit('agent-log', mark('agent line'));
      await page.click('#toggle');
      await page.click('#login');
      await expectText(page, '#login', '登录');
      await page.click('#login');
      await page.fill('#email', 'a@b.c');
      await page.click('#sendCode');
      await expectText(page, '#loginHint', '发送失败：' + mark('hub detail'));
      assert.ok((await shownLog(page)).includes(mark('agent line')));
      assert.equal(await page.locator('img, b').count(), 0, 'no element was made from outside text');
      assert.equal(await page.evaluate(() => window.__ran), undefined);
      await screenshot(page, 'main-markup-as-text');
    });
  });
});

describe('without the page API', () => {
  it('every command fails like a refusal, the hub calls still run, nothing throws', async () => {
    await withMain({ api: null }, async ({ site, page }) => {
      await expectText(page, '#hub', `${site.host} · 在线`);
      const proc = await until(() => textOf(page, '#proc'), (t) => t.startsWith('状态读取失败：'), 'the status read fails');
      assert.match(proc, /^状态读取失败：.+/);
      assert.equal(await hasClass(page, '#proc', 'err'), true);
      assert.equal(await textOf(page, '#auth'), '未登录');
      await page.click('#toggle');
      const started = await until(() => textOf(page, '#toggleHint'), (t) => t.startsWith('启动失败：'), 'the start fails');
      assert.ok((await shownLog(page)).endsWith('[ui] ' + started));
      await page.clock.runFor(3000);
      assert.equal(await isHidden(page, '#booterr'), true, 'no error and no unhandled rejection');
    });
  });
});

describe('the error reporter', () => {
  it('shows uncaught errors and unhandled rejections', async () => {
    await withMain({}, async ({ page, p }) => {
      await expectText(page, '#proc', '未运行');
      await page.addScriptTag({ content: 'throw new Error("炸了")' });
      await page.evaluate(() => { Promise.reject(new Error('没人接')); });
      await page.evaluate(() => { Promise.reject('纯文本'); });
      const panel = await until(() => textOf(page, '#booterr'), (t) => t.split('\n').length >= 4, 'three reports');
      assert.equal(panel, '脚本错误：炸了\n未处理的 Promise：没人接\n未处理的 Promise：纯文本\n');
      assert.equal(await isHidden(page, '#booterr'), false);
      p.problems.length = 0;  // the thrown error is this case's own
    });
  });

  it('shows a main script that cannot be parsed', async () => {
    const mutate = (name, html) => html.replace('function tk() {', 'function tk( {');
    await withMain({ mutate }, async ({ page, p }) => {
      const panel = await until(() => textOf(page, '#booterr'), (t) => t !== '', 'a report');
      assert.match(panel, /^脚本错误：.+\n$/);
      assert.equal(await textOf(page, '#proc'), '未运行', 'the initial texts stay');
      await screenshot(page, 'main-script-broken');
      p.problems.length = 0;
    });
  });
});
