// Whole flows of the settings page in Chromium against qw-serve and the real dispatcher: every setting
// changed and kept across a new drawing, the AI service tried against a loopback stand-in of a chat service,
// and the whole record exported from one store and imported into another.

import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { useBrowser, startQwServe, browserPage, openStart } from "./lib/harness.mjs";
import { NOW, seed, api } from "./lib/fixture.mjs";

const env = useBrowser();

async function fresh(t, { seeded = true } = {}) {
  const serve = await startQwServe(["--now", String(NOW)]);
  t.after(() => serve.close());
  const counts = seeded ? await seed(serve.url) : null;
  const page = await browserPage(env.browser, serve.url);
  t.after(() => page.context().close());
  page.api = (cmd, args) => api(serve.url, cmd, args);
  page.counts = counts;
  return page;
}

const hasToast = (page, text) =>
  page.waitForFunction((s) => [...document.querySelectorAll("#toasts .toast")].some((t) => t.textContent === s), text);

async function openSettings(page) {
  await openStart(page, "#settings");
  await page.waitForSelector(".settings #set-about");
}

// An OpenAI-compatible chat service on 127.0.0.1 that answers every completion with `answer` and keeps
// what it was sent.
async function chatService(t, answer) {
  const seen = [];
  const server = createServer(async (req, res) => {
    let body = "";
    for await (const c of req) body += c;
    seen.push({ path: req.url, auth: req.headers.authorization, body: JSON.parse(body || "null") });
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ choices: [{ message: { role: "assistant", content: answer } }] }));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  t.after(() => new Promise((r) => server.close(r)));
  return { base: `http://127.0.0.1:${server.address().port}/v1`, seen };
}

test("every setting changed on the page is kept", async (t) => {
  const page = await fresh(t, { seeded: false });
  await openSettings(page);

  // 显示
  await page.fill('#set-show input[aria-label="我的主播名"]', "小青");
  await page.selectOption("#set-show select", "3");
  await page.uncheck('#set-show input[aria-label="显示金额"]');
  await page.uncheck('#set-show input[aria-label="在公屏说过话的人也自动建档案"]');
  await page.click("#set-show .btn.yolk");
  await hasToast(page, "存好了");
  // The frame's copy of app.info follows at once: money is hidden on the other pages.
  assert.equal(await page.evaluate(async () => (await import("/js/app.js")).state.info.settings.show_money), false);

  // 收弹幕
  await page.click('#set-live .seg:text-is("B站")');
  await page.click('#set-live .seg:text-is("不用云雀台的")');
  await page.fill('#set-live input[aria-label="我的直播间"]', " https://live.bilibili.com/9 ");
  await page.click("#set-live .btn.yolk");
  await hasToast(page, "存好了");

  // Drawn again from the program's settings.
  await page.reload();
  await page.waitForSelector(".settings #set-about");
  assert.equal(await page.inputValue('#set-show input[aria-label="我的主播名"]'), "小青");
  assert.equal(await page.$eval("#set-show select", (e) => e.value), "3");
  assert.equal(await page.isChecked('#set-show input[aria-label="显示金额"]'), false);
  assert.equal(await page.isChecked('#set-show input[aria-label="在公屏说过话的人也自动建档案"]'), false);
  assert.deepEqual(await page.$$eval("#set-live .seg.on", (els) => els.map((e) => e.textContent)), ["B站", "不用云雀台的"]);
  assert.equal(await page.inputValue('#set-live input[aria-label="我的直播间"]'), "https://live.bilibili.com/9");
  const s = await page.api("settings.get");
  assert.deepEqual(
    [s.my_name, s.day_start_hour, s.show_money, s.chat_auto_file, s.danmu.platform, s.danmu.room, s.danmu.yqt_mode],
    ["小青", 3, false, false, "bili", "https://live.bilibili.com/9", "off"],
  );
  // The business day follows the hour: app.info's today is still a date.
  assert.match((await page.api("app.info")).today, /^\d{4}-\d{2}-\d{2}$/);
});

test("the AI service: tried, kept behind its mask, cleared", async (t) => {
  const chat = await chatService(t, "  好的，连上了，这是一句比二十个字长得多的回答，后面的不显示  ");
  const page = await fresh(t, { seeded: false });
  await openSettings(page);
  await page.fill('#set-ai input[aria-label="接口地址"]', `${chat.base}/`);
  await page.fill('#set-ai input[aria-label="模型"]', "m-test");
  await page.fill('#set-ai input[aria-label="密钥"]', "sk-page-test");
  await page.click('#set-ai .btn:text-is("试一下")');
  await hasToast(page, "连上了：好的，连上了，这是一句比二十个字长得多的");
  assert.equal(chat.seen.length, 1);
  assert.equal(chat.seen[0].path, "/v1/chat/completions");
  assert.equal(chat.seen[0].auth, "Bearer sk-page-test");
  assert.equal(chat.seen[0].body.model, "m-test");
  // The page no longer holds the typed key.
  assert.equal(await page.inputValue('#set-ai input[aria-label="密钥"]'), "******");

  // Drawn again: the mask; saved untouched and tried again, the stored key still goes out.
  await page.reload();
  await page.waitForSelector(".settings #set-about");
  assert.equal(await page.inputValue('#set-ai input[aria-label="密钥"]'), "******");
  assert.equal(await page.inputValue('#set-ai input[aria-label="模型"]'), "m-test");
  await page.click('#set-ai .btn.yolk:text-is("保存")');
  await hasToast(page, "存好了");
  await page.click('#set-ai .btn:text-is("试一下")');
  await page.waitForFunction(() => document.querySelectorAll("#toasts .toast").length >= 2);
  assert.equal(chat.seen.length, 2);
  assert.equal(chat.seen[1].auth, "Bearer sk-page-test");
  // The settings row never holds the key in the clear.
  assert.equal((await page.api("settings.get")).ai.key, "******");

  await page.click('#set-ai .btn:text-is("不用了，清掉")');
  await hasToast(page, "已清掉");
  const ai = (await page.api("settings.get")).ai;
  assert.deepEqual([ai.base_url, ai.model, ai.key], ["", "", ""]);
  await page.click('#set-ai .btn:text-is("试一下")');
  await page.waitForSelector(".toast.err");
  assert.match(await page.textContent(".toast.err"), /^还没配置 AI/);
  assert.equal(chat.seen.length, 2);
});

test("the whole record exported from the settings page comes back in through it", async (t) => {
  const from = await fresh(t);
  await openSettings(from);
  const [download] = await Promise.all([from.waitForEvent("download"), from.click('#set-data .btn:has-text("导出全部数据")')]);
  await hasToast(from, "导出好了");
  assert.match(download.suggestedFilename(), /^粉丝数据导出_\d{8}\.json$/);
  const text = await readFile(await download.path(), "utf8");
  const doc = JSON.parse(text);
  assert.equal(doc.format, "wutong-export");
  assert.equal(doc.fans.length, from.counts.fans_new);

  const into = await fresh(t, { seeded: false });
  await openSettings(into);
  const [chooser] = await Promise.all([into.waitForEvent("filechooser"), into.click("#set-data .import-drop")]);
  await chooser.setFiles({ name: download.suggestedFilename(), mimeType: "application/json", buffer: Buffer.from(text) });
  await into.click('.dialog .btn:text-is("导入")');
  const want = `导进来了：新增 ${from.counts.fans_new} 位，合并 0 位，场次 ${from.counts.sessions_new} 场`;
  await hasToast(into, want);
  const fans = await into.api("fans.list", {});
  assert.equal(fans.counts.all, from.counts.fans_new);

  // The same file again merges everyone and adds nothing.
  const [again] = await Promise.all([into.waitForEvent("filechooser"), into.click("#set-data .import-drop")]);
  await again.setFiles({ name: "again.json", mimeType: "application/json", buffer: Buffer.from(text) });
  await into.click('.dialog .btn:text-is("导入")');
  await hasToast(into, `导进来了：新增 0 位，合并 ${from.counts.fans_new} 位，场次 0 场`);

  // A document that is not an export is refused with the program's message.
  const [bad] = await Promise.all([into.waitForEvent("filechooser"), into.click("#set-data .import-drop")]);
  await bad.setFiles({ name: "bad.json", mimeType: "application/json", buffer: Buffer.from('{"hello":1}') });
  await into.click('.dialog .btn:text-is("导入")');
  await into.waitForSelector(".toast.err");
  assert.equal((await into.api("fans.list", {})).counts.all, from.counts.fans_new);
});
