// The live panel on the sessions page, in Chromium against the fake page-API global: its three states drawn
// from status replies of our choosing, the saved-room picker, starting (with the 云雀台 question) and stopping.

import { test } from "node:test";
import assert from "node:assert/strict";
import { serveUi, useBrowser, fakePage, openStart, toastTexts } from "./lib/harness.mjs";

const env = useBrowser(serveUi);

// 2026-05-20 12:00 in UTC+8, the page's clock for the feed's ages.
const NOW = 1779249600;

const IDLE = { status: { running: false, source: "" } };

function running(status = {}, extra = {}) {
  return {
    status: { running: true, source: "own", platform: "douyin", online: 321, visible: false, last_error: "", chat: 12, member: 30, gift: 4, masked_room: false, ...status },
    feed: [],
    session: { start: NOW - 1500, minutes: 25, givers: 3, chatters: 9 },
    money: 52.5,
    came: [],
    rules: true,
    ask: null,
    ...extra,
  };
}

const hasToast = (page, text) =>
  page.waitForFunction((s) => [...document.querySelectorAll("#toasts .toast")].some((t) => t.textContent === s), text);

async function livePage(routes = {}) {
  const page = await fakePage(env.browser, env.server.url, { routes: { "call:danmu.status": { data: IDLE }, ...routes } });
  await page.clock.setFixedTime(NOW * 1000);
  await openStart(page, "#sessions");
  await page.waitForSelector(".sessions .livebox");
  await page.waitForFunction(() => window.__qw.callsOf("danmu.status").length >= 2);
  return page;
}

// Draws the panel from a reply as the polling would.
const live = (page, reply) =>
  page.evaluate((r) => document.dispatchEvent(new CustomEvent("qw:live", { detail: r })), reply);

const panelText = (page, sel) => page.$$eval(`.livebox ${sel}`, (els) => els.map((e) => e.textContent));

test("idle: the heading, the platform, the last error, the field from the settings", async () => {
  const page = await livePage({ "call:danmu.status": { data: { status: { running: false, source: "", last_error: "打不开直播间：超时" } } } });
  await page.waitForSelector(".livebox .errbox");
  assert.equal(await page.textContent(".livebox h3"), "开播了？让软件帮你记");
  assert.deepEqual(await panelText(page, ".chip"), ["抖音"]);
  assert.deepEqual(await panelText(page, ".errbox"), ["打不开直播间：超时"]);
  assert.equal(await page.getAttribute(".livebox input", "placeholder"), "直播间地址或手机分享链接");
  assert.equal(await page.getAttribute(".livebox input", "autocomplete"), "off");
  assert.equal(await page.textContent(".livebox .btn.yolk"), "开始收弹幕");
  assert.equal(await page.$$eval(".live-slot", (els) => els.length), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("running: the line, the window button, the warnings", async (t) => {
  const page = await livePage();
  const cases = [
    {
      name: "from 云雀台, douyin, not logged in",
      reply: running({ source: "yqt", logged_in: false, masked_room: true, online: 0, truncated: true }),
      line: "抖音 · 已经 25 分钟 · 在线 — · 弹幕来自云雀台",
      buttons: ["下播了，停止"],
      warn: ["云雀台还没登录平台账号：收不到礼物，观众昵称也会打码（看不出是谁）。去云雀台里扫码登录一次，云雀台和青梧就都有了，不用在两边各登一次。"],
      truncated: true,
    },
    {
      name: "own, login unknown, masked room",
      reply: running({ masked_room: true, visible: true }),
      line: "抖音 · 已经 25 分钟 · 在线 321",
      buttons: ["收起窗口", "下播了，停止"],
      warn: ["这个直播间把观众昵称藏起来了：昵称都显示成「张***」，分不清谁是谁，所以记不了人，只记本场的数字。"],
      truncated: false,
    },
    {
      name: "own, bili, not logged in",
      reply: running({ platform: "bili", logged_in: false, masked_room: true }),
      line: "B站 · 已经 25 分钟 · 在线 321",
      buttons: ["看看那个窗口", "下播了，停止", "去登录"],
      warn: [
        "还没登录平台账号：有些消息收不到。点右边按钮，在弹出的窗口里用手机扫码登录一次，以后就记住了。放心：登录后软件只看弹幕，不会替你发言、送礼或改账号设置；登录状态只存在这台电脑上，不会传给我们。去登录",
      ],
      truncated: false,
    },
    { name: "both, logged in", reply: running({ source: "both", logged_in: true }), line: "抖音 · 已经 25 分钟 · 在线 321 · 弹幕来自云雀台", buttons: ["下播了，停止"], warn: [], truncated: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await live(page, c.reply);
      assert.equal(await page.textContent(".livebox h3"), "收弹幕中");
      assert.equal(await page.textContent(".livebox .live-line"), c.line);
      assert.deepEqual(await panelText(page, ".btn"), c.buttons);
      assert.deepEqual(await panelText(page, ".warnbox"), c.warn);
      assert.equal(Boolean(await page.$(".livebox .truncated")), c.truncated);
    });
  }
  await t.test("the figures, money hidden when the settings say so", async () => {
    await live(page, running());
    const figs = await page.$$eval(".live-figs > div", (els) => els.map((e) => [e.querySelector(".k").textContent, e.querySelector(".v").textContent]));
    assert.deepEqual(figs, [["弹幕", "12"], ["进场", "30"], ["礼物", "4"], ["心意（元）", "53"], ["送礼的人", "3"]]);
    await live(page, { status: { running: true, source: "own" } });
    const bare = await page.$$eval(".live-figs .v", (els) => els.map((e) => e.textContent));
    assert.deepEqual(bare, ["0", "0", "0", "0", "0"]);
  });
  await t.test("去登录 and the window button call the program", async () => {
    await live(page, running({ logged_in: false }));
    await page.click('.livebox .btn:text-is("去登录")');
    await page.route_("call:danmu.show", { data: { ok: true } });
    await page.route_("call:danmu.status", { data: running({ visible: true }) });
    await page.click('.livebox .btn:text-is("看看那个窗口")');
    await page.waitForSelector('.livebox .btn:text-is("收起窗口")');
    assert.equal((await page.calls("danmu.show")).length, 2);
  });
  await page.context().close();
});

test("came chips and the feed", async () => {
  const page = await livePage();
  const came = [
    { fan_id: "f1", call: "陈哥", tier: "S", tier_label: "铁杆", days_since: 3, tag: "爬山", taboo: "别提前妻", ts: NOW - 300 },
    { fan_id: "f2", call: "橘子", tier: "A", tier_label: "熟客", days_since: 4, tag: "", taboo: "", ts: NOW - 200 },
  ];
  const feed = [
    { kind: "gift", nick: "陈哥哥哥", text: "送了 玫瑰 ×10", gift: "玫瑰", yuan: 10, ts: NOW - 59, fan_id: "f1", call: "陈哥", tier: "S", tier_label: "铁杆" },
    { kind: "member", nick: "路人甲", text: "", ts: NOW - 60 },
    { kind: "chat", nick: "<img src=x onerror=window.pwned=1>", text: "<b>主播好</b>", ts: NOW - 61 * 60 },
  ];
  await live(page, running({}, { came, feed }));
  const chips = await page.$$eval(".livebox .came .chip", (els) => els.map((e) => [e.textContent, e.title]));
  // Newest first.
  assert.deepEqual(chips, [["橘橘子　隔了 4 天", ""], ["陈陈哥", "喜欢 爬山　忌讳：别提前妻"]]);
  const lines = await page.$$eval(".livebox .lf", (els) =>
    els.map((e) => [e.className, e.querySelector(".seal") ? "seal" : e.querySelector(".dot") ? "dot" : "", e.querySelector(".who").textContent, e.querySelector(".text").textContent, e.querySelector(".amount")?.textContent ?? "", e.querySelector(".when").textContent]),
  );
  assert.deepEqual(lines, [
    ["lf gift", "seal", "陈哥", "送了 玫瑰 ×10", "10 元", "刚刚"],
    ["lf member", "dot", "路人甲", "进来了", "", "1 分钟前"],
    ["lf chat", "dot", "<img src=x onerror=window.pwned=1>", "<b>主播好</b>", "", "61 分钟前"],
  ]);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  // A fan's name opens the drawer.
  await page.route_("call:fans.get", { reject: "没有这个粉丝" });
  await page.click(".livebox .lf .link.who");
  await page.waitForSelector(".toast.err");
  assert.deepEqual(await page.calls("fans.get"), [{ id: "f1" }]);
  await page.context().close();
});

test("a long call name is cut in the came list and the feed, whole in its title, at 1320 and 1024 px", async () => {
  const long = "很长的称呼".repeat(40);
  const came = [
    { fan_id: "f1", call: long, tier: "S", days_since: 9, tag: "爬山", taboo: "", ts: NOW - 300 },
    { fan_id: "f2", call: "橘子", tier: "A", days_since: 1, tag: "", taboo: "", ts: NOW - 200 },
  ];
  const feed = [
    { kind: "chat", nick: "nick", text: "主播好", ts: NOW - 30, fan_id: "f1", call: long, tier: "S" },
    { kind: "member", nick: long, text: "", ts: NOW - 40 },
    { kind: "chat", nick: "橘子", text: "来了", ts: NOW - 50, fan_id: "f2", call: "橘子", tier: "A" },
  ];
  for (const width of [1320, 1024]) {
    const page = await fakePage(env.browser, env.server.url, {
      viewport: { width, height: 860 },
      routes: { "call:danmu.status": { data: IDLE } },
    });
    await page.clock.setFixedTime(NOW * 1000);
    await openStart(page, "#sessions");
    await page.waitForSelector(".sessions .livebox");
    await live(page, running({}, { came, feed }));
    const got = await page.evaluate(() => {
      const main = document.getElementById("main");
      const box = document.querySelector(".livebox").getBoundingClientRect();
      const inside = (el) => el.getBoundingClientRect().right <= box.right + 0.5;
      const cut = (el) => el.scrollWidth > el.clientWidth;
      const chips = [...document.querySelectorAll(".livebox .came .chip")];
      const names = chips.map((c) => c.querySelector(".name"));
      const whos = [...document.querySelectorAll(".livebox .lf .who")];
      return {
        sideways: main.scrollWidth > main.clientWidth,
        chipsInside: chips.map(inside),
        namesCut: names.map(cut),
        nameTitles: names.map((n) => n.title.length),
        chipTexts: chips.map((c) => c.textContent.length),
        days: chips.map((c) => c.querySelector(".muted")?.textContent ?? ""),
        linesInside: [...document.querySelectorAll(".livebox .lf")].map((l) => [...l.children].every(inside)),
        whoCut: whos.map(cut),
        whoTitles: whos.map((w) => w.title.length),
      };
    });
    assert.deepEqual(got, {
      sideways: false,
      chipsInside: [true, true],
      // Newest first: the short name stands whole, the long one gives way; the days chip part stays whole.
      namesCut: [false, true],
      nameTitles: [2, 200],
      chipTexts: [3, 1 + 200 + "　隔了 9 天".length],
      days: ["", "　隔了 9 天"],
      linesInside: [true, true, true],
      whoCut: [true, true, false],
      whoTitles: [200, 200, 2],
    }, `${width} px`);
    await page.context().close();
  }
});

test("waiting for 云雀台: take over or end", async () => {
  const page = await livePage({ "call:danmu.takeover": { data: running() } });
  await live(page, { status: { running: true, platform: "douyin", source: "waiting", waiting_until: NOW + 100 }, feed: [], session: null, came: [] });
  assert.equal(await page.textContent(".livebox h3"), "云雀台停了");
  assert.deepEqual(await panelText(page, ".btn"), ["还在播，青梧接着收", "下播了，这场结束"]);
  await page.click('.livebox .btn:text-is("还在播，青梧接着收")');
  await page.waitForSelector('.livebox[data-state="running"]');
  assert.deepEqual(await page.calls("danmu.takeover"), [{}]);
  await page.context().close();
});

test("the saved-room picker", async (t) => {
  const ROOMS = [
    { url: "https://live.douyin.com/111", platform: "douyin", label: "抖音 111", key: "douyin:111", used: 3 },
    { url: "https://live.bilibili.com/222", platform: "bili", label: "B站 222", key: "bili:222", used: 2 },
    { url: "https://channels.weixin.qq.com/333", platform: "shipinhao", label: "视频号 小青", key: "shipinhao:333", used: 1 },
  ];
  const rows = (page) =>
    page.$$eval(".livebox .room-list:not([hidden]) .room", (els) => els.map((e) => [e.querySelector(".label").textContent, e.querySelector(".addr")?.textContent ?? null, e.classList.contains("on")]));
  await t.test("arrows wrap, Enter fills only; with the list closed Enter starts", async () => {
    const page = await livePage({ "call:danmu.rooms": { data: { rooms: ROOMS } }, "call:danmu.start": { reject: "先在设置里填你的直播间地址" } });
    await page.focus(".livebox input");
    await page.waitForSelector(".livebox .room-list:not([hidden])");
    assert.equal(await page.textContent(".room-list .hint"), "连过的直播间（点一下填进去，× 删掉）");
    assert.deepEqual(await rows(page), [
      ["抖音 111", "live.douyin.com/111", false],
      ["B站 222", "live.bilibili.com/222", false],
      ["视频号 小青", null, false],
    ]);
    await page.keyboard.press("ArrowUp");
    assert.deepEqual((await rows(page)).map((r) => r[2]), [false, false, true]);
    await page.keyboard.press("ArrowDown");
    assert.deepEqual((await rows(page)).map((r) => r[2]), [true, false, false]);
    await page.keyboard.press("Enter");
    assert.equal(await page.inputValue(".livebox input"), "https://live.douyin.com/111");
    assert.equal(await page.$$eval(".livebox .room-list:not([hidden])", (els) => els.length), 0);
    assert.deepEqual(await page.calls("danmu.start"), []);
    await page.fill(".livebox input", "  https://x  ");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".toast.err");
    assert.deepEqual(await page.calls("danmu.start"), [{ url: "https://x" }]);
    assert.deepEqual(await toastTexts(page, ".toast.err"), ["先在设置里填你的直播间地址"]);
    await page.context().close();
  });
  await t.test("filtering, a saved address in other case, a press, ×, leaving the field", async () => {
    const page = await livePage({
      "call:danmu.rooms": { data: { rooms: ROOMS } },
      "call:danmu.room_forget": { data: { rooms: ROOMS.slice(1) } },
    });
    await page.click(".livebox input");
    await page.waitForSelector(".livebox .room-list:not([hidden])");
    await page.keyboard.type("bili");
    assert.deepEqual((await rows(page)).map((r) => r[0]), ["B站 222"]);
    await page.fill(".livebox input", "小青");
    assert.deepEqual((await rows(page)).map((r) => r[0]), ["视频号 小青"]);
    await page.fill(".livebox input", "HTTPS://LIVE.DOUYIN.COM/111");
    assert.equal((await rows(page)).length, 3);
    await page.fill(".livebox input", "nothing like it");
    assert.equal((await rows(page)).length, 0);
    await page.fill(".livebox input", "");
    await page.locator(".room-list .room").nth(0).locator(".x").click();
    await page.waitForFunction(() => document.querySelectorAll(".room-list .room").length === 2);
    assert.deepEqual(await page.calls("danmu.room_forget"), [{ url: "https://live.douyin.com/111" }]);
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), "INPUT");
    await page.locator(".room-list .room").nth(1).click();
    assert.equal(await page.inputValue(".livebox input"), "https://channels.weixin.qq.com/333");
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), "INPUT");
    assert.equal(await page.$$eval(".livebox .room-list:not([hidden])", (els) => els.length), 0);
    // Open again, then leave the field: the list closes a moment later.
    await page.click(".livebox input");
    await page.waitForSelector(".livebox .room-list:not([hidden])");
    await page.click(".sessions .head .title");
    await page.waitForSelector(".livebox .room-list[hidden]", { state: "attached" });
    await page.context().close();
  });
});

test("starting with the 云雀台 question, and stopping", async (t) => {
  await t.test("use_yqt: the second start carries the answer and the remember box", async () => {
    const page = await livePage({
      "call:danmu.start": {
        seq: [{ data: { ask: { kind: "use_yqt", platform: "douyin", room_url: "https://live.douyin.com/111", logged_in: false } } }, { data: running({ source: "yqt" }) }],
      },
    });
    await page.fill(".livebox input", " https://live.douyin.com/111 ");
    await page.click('.livebox .btn:text-is("开始收弹幕")');
    await page.waitForSelector(".dialog");
    assert.equal(await page.textContent(".dialog h3"), "云雀台正在收这个直播间");
    assert.equal(
      await page.textContent(".dialog p"),
      "直接用它收到的弹幕就行，不用再开一个浏览器；礼物也只要在云雀台登录一次。\n\n（云雀台现在没登录，礼物收不到，记得去云雀台扫码。）",
    );
    assert.equal(await page.textContent(".dialog .remember"), "以后都这样，不用问");
    await page.check(".dialog .remember input");
    await page.click('.dialog .btn:text-is("用云雀台的（推荐）")');
    await hasToast(page, "开始了：跟着云雀台记，没有另开浏览器");
    assert.deepEqual(await page.calls("danmu.start"), [
      { url: "https://live.douyin.com/111" },
      { url: "https://live.douyin.com/111", use: "yqt", remember: true },
    ]);
    await page.waitForSelector('.livebox[data-state="running"]');
    await page.context().close();
  });
  await t.test("a question closed on the scrim starts nothing; an own start says so", async () => {
    const page = await livePage({
      "call:danmu.start": { seq: [{ data: { ask: { kind: "use_yqt", platform: "douyin", room_url: "u", logged_in: true } } }, { data: running() }] },
    });
    await page.click('.livebox .btn:text-is("开始收弹幕")');
    await page.waitForSelector(".dialog");
    assert.doesNotMatch(await page.textContent(".dialog p"), /没登录/);
    await page.mouse.click(5, 5);
    assert.equal((await page.calls("danmu.start")).length, 1);
    assert.equal(await page.getAttribute(".livebox", "data-state"), "idle");
    await page.route_("call:danmu.start", { data: running() });
    await page.click('.livebox .btn:text-is("开始收弹幕")');
    await hasToast(page, "开始了：后台窗口在看着弹幕，别关它");
    await page.context().close();
  });
  await t.test("下播了，停止: stop, then the synchronisation, the toast, the event once", async () => {
    const page = await livePage({
      "call:danmu.status": { data: running() },
      "call:danmu.stop": { data: { running: false } },
      "call:cloud.sync": { reject: "这是本机演示版，不联网" },
    });
    await page.waitForSelector('.livebox[data-state="running"]');
    await page.evaluate(() => {
      window.__stopped = 0;
      document.addEventListener("qw:live-stopped", () => window.__stopped++);
    });
    await page.route_("call:danmu.status", { data: IDLE });
    await page.click('.livebox .btn:text-is("下播了，停止")');
    await hasToast(page, "这一场记好了");
    const order = await page.evaluate(() => window.__qw.calls.map((c) => c.args?.cmd).filter((c) => c === "danmu.stop" || c === "cloud.sync"));
    assert.deepEqual(order, ["danmu.stop", "cloud.sync"]);
    assert.equal(await page.evaluate(() => window.__stopped), 1);
    assert.deepEqual(await toastTexts(page, ".toast.err"), []);
    // The sessions page draws itself again, with the panel idle.
    await page.waitForSelector('.livebox[data-state="idle"]');
    await page.context().close();
  });
  await t.test("a failed stop leaves the panel as it was", async () => {
    const page = await livePage({ "call:danmu.status": { data: running() }, "call:danmu.stop": { reject: "忙" } });
    await page.waitForSelector('.livebox[data-state="running"]');
    await page.click('.livebox .btn:text-is("下播了，停止")');
    await page.waitForSelector(".toast.err");
    assert.equal(await page.getAttribute(".livebox", "data-state"), "running");
    assert.deepEqual(await page.calls("cloud.sync"), []);
    await page.context().close();
  });
});
