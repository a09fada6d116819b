// The ComfyUI set-up page in a real browser against a stand-in page API.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { expectCalls, expectText, launchBrowser, openPage, screenshot, startSite, textOf, until } from './harness.mjs';

let browser;
let site;
before(async () => {
  browser = await launchBrowser();
  site = await startSite();
});
after(async () => {
  await browser.close();
  await site.close();
});

async function withSetup(api, body) {
  const p = await openPage(browser, site, 'setup.html', { api });
  try {
    await body({ p, page: p.page });
    assert.deepEqual(p.problems, [], 'no uncaught page errors');
  } finally {
    await p.close();
  }
}

const classOf = (page, selector) => page.locator(selector).getAttribute('class');
const shown = (page, selector) => page.locator(selector).isVisible();
const doneSteps = (page) => page.evaluate(() => [...document.querySelectorAll('.step.done')].map((s) => s.id));

async function hintOf(page, id, pending) {
  const text = await until(() => textOf(page, `#${id}`), (t) => t !== '' && t !== pending, `#${id} answered`);
  return { text, cls: await classOf(page, `#${id}`) };
}

const RTX = '{"device":"NVIDIA GeForce RTX 4090","ok":true,"version":"0.3.10","vram_gb":24.0}';

describe('loading', () => {
  it('fills the fields from the stored settings', async () => {
    const cases = [
      { name: 'nothing stored (the defaults)', comfy: { url: 'http://127.0.0.1:8188', install_dir: '', port: 8188 }, dir: '', port: '8188' },
      { name: 'stored folder and port', comfy: { url: 'http://127.0.0.1:8190', install_dir: 'D:\\AI\\ComfyUI', port: 8190 },
        dir: 'D:\\AI\\ComfyUI', port: '8190' },
      { name: 'stored port 0', comfy: { url: 'http://127.0.0.1:0', install_dir: 'C:\\ComfyUI', port: 0 }, dir: 'C:\\ComfyUI', port: '8188' },
      { name: 'fields missing', comfy: {}, dir: '', port: '8188' },
      { name: 'load refused', overrides: { comfy_load: { reject: '无法创建数据目录' } }, dir: '', port: '', warned: true },
    ];
    for (const c of cases) {
      await withSetup({ comfy: c.comfy, overrides: c.overrides }, async ({ page, p }) => {
        await expectCalls(p, 'comfy_load', 1);
        await until(() => page.inputValue('#port'), (v) => v === c.port, `${c.name}: port`);
        assert.equal(await page.inputValue('#dir'), c.dir, c.name);
        if (c.warned) {
          await until(async () => p.consoleLines.some((l) => l.type === 'warning'), Boolean, `${c.name}: a console warning`);
          assert.equal(await page.locator('#port').getAttribute('placeholder'), '端口 8188');
        }
        assert.equal(await textOf(page, '#saveHint'), '', c.name);
        assert.equal(await textOf(page, '#probeHint'), '', c.name);
        assert.deepEqual(await doneSteps(page), [], c.name);
        assert.deepEqual((await p.calls()).map((x) => x.cmd), ['comfy_load'], `${c.name}: nothing else is sent by itself`);
      });
    }
  });
});

describe('the port field', () => {
  it('is read leniently, and the command layer judges the range', async () => {
    const refused = (cmd) => `命令 ${cmd} 的参数 port 不对：expected an integer in range`;
    const cases = [
      { text: '', port: 8188 },
      { text: '   8190', port: 8190 },
      { text: '8190abc', port: 8190 },
      { text: 'abc', port: NaN, probeUrl: 'http://127.0.0.1:NaN' },
      { text: '70000', port: 70000 },
      { text: '-1', port: -1 },
    ];
    for (const c of cases) {
      await withSetup({ comfy: { url: 'http://127.0.0.1:8188', install_dir: ' C:\\ComfyUI ', port: 8188 } }, async ({ page, p }) => {
        await until(() => page.inputValue('#port'), (v) => v === '8188', 'loaded');
        await page.fill('#port', c.text);
        await page.click('#save');
        const save = await hintOf(page, 'saveHint');
        await page.click('#start');
        const start = await hintOf(page, 'probeHint', '启动中…（首次加载模型可能要一两分钟）');
        await page.click('#probe');
        const probe = await hintOf(page, 'probeHint', '检测中…');

        const [saved] = await p.calls('comfy_save');
        const [started] = await p.calls('comfy_start');
        const [probed] = await p.calls('comfy_probe');
        const url = `http://127.0.0.1:${c.port}`;
        assert.deepEqual(saved.args, { url, installDir: 'C:\\ComfyUI', port: c.port }, c.text);
        assert.deepEqual(started.args, { installDir: 'C:\\ComfyUI', port: c.port }, c.text);
        assert.deepEqual(probed.args, { url }, c.text);
        if (Number.isInteger(c.port) && c.port >= 0 && c.port <= 65535) {
          assert.deepEqual(save, { text: `已保存：C:\\ComfyUI · 端口 ${c.port}`, cls: 'hint ok' }, c.text);
          assert.deepEqual(start, { text: '已启动：started pid=4101 — 等 10 秒后点「检测连通」', cls: 'hint ok' }, c.text);
          assert.equal(probe.cls, 'hint ok', c.text);
        } else {
          assert.deepEqual(save, { text: '保存失败：' + refused('comfy_save'), cls: 'hint bad' }, c.text);
          assert.deepEqual(start, { text: '❌ ' + refused('comfy_start'), cls: 'hint bad' }, c.text);
          assert.deepEqual(probe, { text: '❌ 地址无法解析：invalid socket address syntax', cls: 'hint bad' }, c.text);
        }
      });
    }
  });
});

describe('save and start', () => {
  it('saves what the fields hold and says what was saved', async () => {
    const cases = [
      { name: 'folder with blanks around it', dir: '  E:\\ComfyUI  ', port: '8190', sent: 'E:\\ComfyUI',
        hint: '已保存：E:\\ComfyUI · 端口 8190', cls: 'hint ok' },
      { name: 'no folder', dir: '', port: '', sent: '', hint: '已保存：（未填目录） · 端口 8188', cls: 'hint ok' },
      { name: 'write refused', dir: 'C:\\ComfyUI', port: '8188', sent: 'C:\\ComfyUI',
        overrides: { comfy_save: { reject: '无法写入 C:\\Users\\o\\AppData\\Roaming\\ostrel\\comfy.json：拒绝访问。' } },
        hint: '保存失败：无法写入 C:\\Users\\o\\AppData\\Roaming\\ostrel\\comfy.json：拒绝访问。', cls: 'hint bad' },
    ];
    for (const c of cases) {
      await withSetup({ overrides: c.overrides }, async ({ page, p }) => {
        await until(() => page.inputValue('#port'), (v) => v === '8188', 'loaded');
        await page.fill('#dir', c.dir);
        await page.fill('#port', c.port);
        await page.click('#save');
        assert.deepEqual(await hintOf(page, 'saveHint'), { text: c.hint, cls: c.cls }, c.name);
        const [saved] = await p.calls('comfy_save');
        assert.equal(saved.args.installDir, c.sent, c.name);
        assert.equal(saved.args.url, `http://127.0.0.1:${c.port || 8188}`, c.name);
        if (c.cls === 'hint bad') await screenshot(page, 'setup-save-refused');
      });
    }
  });

  it('starts ComfyUI, says to wait, and does not probe by itself', async () => {
    const cases = [
      { name: 'started', dir: 'C:\\ComfyUI', hint: '已启动：started pid=4101 — 等 10 秒后点「检测连通」', cls: 'hint ok' },
      { name: 'no folder', dir: '   ', hint: '❌ 先填 ComfyUI 安装目录（含 main.py 的那一层）', cls: 'hint bad' },
      { name: 'no main.py', dir: 'C:\\Temp', overrides: { comfy_start: { reject: 'C:\\Temp 下没有 main.py，确认选的是 ComfyUI 根目录' } },
        hint: '❌ C:\\Temp 下没有 main.py，确认选的是 ComfyUI 根目录', cls: 'hint bad' },
      { name: 'still starting', dir: 'C:\\ComfyUI', overrides: { comfy_start: { pending: true } },
        hint: '启动中…（首次加载模型可能要一两分钟）', cls: 'hint' },
    ];
    for (const c of cases) {
      await withSetup({ overrides: c.overrides }, async ({ page, p }) => {
        await until(() => page.inputValue('#port'), (v) => v === '8188', 'loaded');
        await page.fill('#dir', c.dir);
        await page.click('#start');
        await expectCalls(p, 'comfy_start', 1);
        await expectText(page, '#probeHint', c.hint);
        assert.equal(await classOf(page, '#probeHint'), c.cls, c.name);
        assert.equal((await p.calls('comfy_probe')).length, 0, c.name);
        assert.deepEqual(await doneSteps(page), [], c.name);
      });
    }
  });
});

describe('the check', () => {
  it('shows each probe answer, and only a ComfyUI marks steps 3 and 4 done', async () => {
    const cases = [
      { name: 'ComfyUI with a card', probe: RTX, text: '✅ ComfyUI 0.3.10 · NVIDIA GeForce RTX 4090 · 24 GB 显存 — 可以接单了', ok: true },
      { name: 'ComfyUI telling nothing', probe: '{"device":"?","ok":true,"version":"?","vram_gb":0.0}',
        text: '✅ ComfyUI ? · ? · 0 GB 显存 — 可以接单了', ok: true },
      { name: 'a fraction stays', probe: '{"device":"Apple M2","ok":true,"version":"0.3.9","vram_gb":7.9}',
        text: '✅ ComfyUI 0.3.9 · Apple M2 · 7.9 GB 显存 — 可以接单了', ok: true },
      { name: 'something else on the port', probe: '{"ok":false,"detail":"HTTP/1.1 404 Not Found"}',
        text: '❌ 端口通了但不是 ComfyUI：HTTP/1.1 404 Not Found' },
      { name: 'closed without answering', probe: '{"ok":false,"detail":""}', text: '❌ 端口通了但不是 ComfyUI：' },
      { name: 'nothing listening',
        overrides: { comfy_probe: { reject: '连不上 127.0.0.1:8188：由于目标计算机积极拒绝，无法连接。 (os error 10061)（ComfyUI 没启动，或端口不对）' } },
        text: '❌ 连不上 127.0.0.1:8188：由于目标计算机积极拒绝，无法连接。 (os error 10061)（ComfyUI 没启动，或端口不对）' },
      { name: 'a reply that is not JSON', probe: 'not json', text: /^❌ .+/ },
    ];
    for (const c of cases) {
      // The footer's recheck runs the same routine: once with an answer that marks, once without.
      const buttons = c.name === 'ComfyUI with a card' || c.name === 'something else on the port' ? ['#probe', '#recheck'] : ['#probe'];
      for (const button of buttons) {
        await withSetup({ probe: c.probe, overrides: c.overrides }, async ({ page, p }) => {
          await until(() => page.inputValue('#port'), (v) => v === '8188', 'loaded');
          await page.click(button);
          const { text, cls } = await hintOf(page, 'probeHint', '检测中…');
          if (c.text instanceof RegExp) assert.match(text, c.text, c.name);
          else assert.equal(text, c.text, c.name);
          assert.equal(cls, c.ok ? 'hint ok' : 'hint bad', c.name);
          assert.deepEqual(await doneSteps(page), c.ok ? ['s3', 's4'] : [], `${c.name} (${button})`);
          assert.deepEqual((await p.calls('comfy_probe'))[0].args, { url: 'http://127.0.0.1:8188' });
          if (c.ok && button === '#probe' && c.probe === RTX) await screenshot(page, 'setup-probe-ok');
          if (!c.ok && button === '#probe' && c.overrides) await screenshot(page, 'setup-probe-failed');
        });
      }
    }
  });

  it('shows the wait, and keeps the marks through a later failed check', async () => {
    await withSetup({ overrides: { comfy_probe: { pending: true } } }, async ({ page, p }) => {
      await until(() => page.inputValue('#port'), (v) => v === '8188', 'loaded');
      await page.click('#probe');
      await expectText(page, '#probeHint', '检测中…');
      assert.equal(await classOf(page, '#probeHint'), 'hint');
      await p.stub((reply) => { window.__stub.state.overrides = {}; window.__stub.state.probe = reply; }, RTX);
      await page.click('#recheck');
      await expectText(page, '#probeHint', '✅ ComfyUI 0.3.10 · NVIDIA GeForce RTX 4090 · 24 GB 显存 — 可以接单了');
      await p.stub(() => { window.__stub.state.overrides.comfy_probe = { reject: '读取响应失败：timed out' }; });
      await page.click('#probe');
      await expectText(page, '#probeHint', '❌ 读取响应失败：timed out');
      assert.deepEqual(await doneSteps(page), ['s3', 's4']);
    });
  });
});

describe('tabs and navigation', () => {
  it('the system tabs switch the blocks of steps 1 and 2 together', async () => {
    await withSetup({}, async ({ page }) => {
      const blocks = () => page.evaluate(() => [...document.querySelectorAll('.os')].map((b) => [b.closest('.step').id, b.dataset.os, b.checkVisibility()]));
      const tabs = () => page.evaluate(() => [...document.querySelectorAll('.tab')].map((t) => [t.dataset.os, t.classList.contains('on')]));
      assert.deepEqual(await tabs(), [['win', true], ['mac', false]]);
      assert.deepEqual(await blocks(), [['s1', 'win', true], ['s1', 'mac', false], ['s2', 'win', true], ['s2', 'mac', false]]);
      await screenshot(page, 'setup-windows');
      await page.click('.tab[data-os="mac"]');
      assert.deepEqual(await tabs(), [['win', false], ['mac', true]]);
      assert.deepEqual(await blocks(), [['s1', 'win', false], ['s1', 'mac', true], ['s2', 'win', false], ['s2', 'mac', true]]);
      for (const id of ['#dir', '#port', '#save', '#start', '#probe', '#back', '#recheck']) assert.equal(await shown(page, id), true, id);
      await screenshot(page, 'setup-macos');
      await page.click('.tab[data-os="win"]');
      assert.deepEqual(await tabs(), [['win', true], ['mac', false]]);
    });
  });

  it('the back button loads the main page beside it', async () => {
    await withSetup({}, async ({ page }) => {
      await page.click('#back');
      await page.waitForURL(site.url('index.html'));
      await expectText(page, 'h1', 'ostrel 节点');
    });
  });
});

describe('text from outside', () => {
  it('a probe reply, an error text and a stored folder carrying markup show as text and run nothing', async () => {
    const mark = (who) => `<img src=x onerror="window.__ran=(window.__ran||[]).concat('${who}')">`;
    const probe = JSON.stringify({ device: mark('device'), ok: true, version: mark('version'), vram_gb: 8 });
    await withSetup({
      probe,
      comfy: { url: 'x', install_dir: mark('folder'), port: 8188 },
      overrides: { comfy_start: { reject: mark('start error') } },
    }, async ({ page }) => {
      await until(() => page.inputValue('#dir'), (v) => v === mark('folder'), 'loaded');
      await page.click('#save');
      await expectText(page, '#saveHint', `已保存：${mark('folder')} · 端口 8188`);
      await page.click('#start');
      await expectText(page, '#probeHint', '❌ ' + mark('start error'));
      await page.click('#probe');
      await expectText(page, '#probeHint', `✅ ComfyUI ${mark('version')} · ${mark('device')} · 8 GB 显存 — 可以接单了`);
      await page.fill('#port', '1');
      await page.evaluate((m) => { window.__stub.state.probe = JSON.stringify({ ok: false, detail: m }); }, mark('detail'));
      await page.click('#recheck');
      await expectText(page, '#probeHint', '❌ 端口通了但不是 ComfyUI：' + mark('detail'));
      assert.equal(await page.locator('img').count(), 0);
      assert.equal(await page.evaluate(() => window.__ran), undefined);
    });
  });
});

describe('without the page API', () => {
  it('every button shows its failure, the load only logs, the tabs still work', async () => {
    const before = site.requests.length;
    await withSetup(null, async ({ page }) => {
      await page.click('#save');
      assert.match((await hintOf(page, 'saveHint')).text, /^保存失败：.+/);
      await page.click('#start');
      assert.match((await hintOf(page, 'probeHint', '启动中…（首次加载模型可能要一两分钟）')).text, /^❌ .+/);
      await page.click('#recheck');
      const probe = await hintOf(page, 'probeHint', '检测中…');
      assert.match(probe.text, /^❌ .+/);
      assert.equal(probe.cls, 'hint bad');
      assert.equal(await page.inputValue('#port'), '');
      await page.click('.tab[data-os="mac"]');
      assert.equal(await shown(page, '#s2 .os[data-os="mac"]'), true);
      await screenshot(page, 'setup-no-page-api');
    });
    assert.equal(site.requests.length, before, 'the page calls no server of its own');
  });
});
