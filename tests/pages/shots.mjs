// Screenshots of the working pages at the window's size, 1320 × 860, against qw-serve and the real
// dispatcher on a fresh data folder holding the fixture store (a few dozen fans, people seen, sessions):
// today, fans, a fan's drawer, people seen, sessions, one session and the settings; then, against the fake
// page-API global with replies of a running stream and of a guild's advice, the live panel while it
// collects and the advice page. For review by eye; rerun at will.
//
//   node tests/pages/shots.mjs [OUT_DIR]      (default: build/screens; qw-serve from $QW_SERVE,
//                                              else build/tools/qw-serve)

import { mkdir } from "node:fs/promises";
import { existsSync } from "node:fs";
import path from "node:path";
import { ROOT, launch, startQwServe, browserPage, openStart, serveUi, fakePage, DEFAULT_INFO } from "./lib/harness.mjs";
import { NOW, seed } from "./lib/fixture.mjs";

// A stream 38 minutes in on douyin, not logged in on the platform, with the fans who came and the feed.
const LIVE = {
  status: { running: true, source: "own", platform: "douyin", online: 286, visible: false, logged_in: false, last_error: "", chat: 214, member: 97, gift: 18, masked_room: false },
  feed: [
    { kind: "gift", nick: "陈哥哥哥", text: "送了 嘉年华 ×1", gift: "嘉年华", yuan: 3000, ts: NOW - 20, fan_id: "f01", call: "陈哥", tier: "S" },
    { kind: "chat", nick: "橘子汽水", text: "今天唱后来吗", ts: NOW - 45, fan_id: "f04", call: "橘子", tier: "A" },
    { kind: "member", nick: "路过的风", text: "", ts: NOW - 70 },
    { kind: "social", nick: "团子", text: "关注了主播", ts: NOW - 130, fan_id: "f21", call: "团子", tier: "C" },
    { kind: "chat", nick: "momo", text: "主播声音好好听", ts: NOW - 200 },
    { kind: "gift", nick: "木子李", text: "送了 玫瑰 ×10", gift: "玫瑰", yuan: 10, ts: NOW - 260, fan_id: "f10", call: "李哥", tier: "B" },
  ],
  session: { start: NOW - 38 * 60, minutes: 38, givers: 7, chatters: 41 },
  money: 3126.5,
  came: [
    { fan_id: "f01", call: "陈哥", tier: "S", days_since: 1, tag: "爬山", taboo: "", ts: NOW - 2000 },
    { fan_id: "f04", call: "橘子", tier: "A", days_since: 0, tag: "猫", taboo: "", ts: NOW - 1500 },
    { fan_id: "f14", call: "布丁", tier: "B", days_since: 16, tag: "甜品", taboo: "", ts: NOW - 900 },
    { fan_id: "f10", call: "李哥", tier: "B", days_since: 0, tag: "", taboo: "", ts: NOW - 300 },
  ],
  rules: true,
  ask: null,
};

const ADVICE = {
  items: [
    { id: "a1", title: "多叫叫陈哥", fan_call: "陈哥", done: false, from: "小周", day: "2026-05-19", body: "陈哥最近来得少了，开播时叫他一声，问问装修忙完没有。", replies: [{ who: "anchor", text: "好的，今晚就叫" }, { who: "op", text: "辛苦啦" }] },
    { id: "a2", title: "周末加一场", fan_call: "", done: false, from: "小周", day: "2026-05-18", body: "周六晚上人多，可以试试加一场两小时的。", replies: [] },
    { id: "a3", title: "", fan_call: "橘子", done: true, from: "", day: "2026-05-15", body: "橘子生日到了，记得提前准备。", replies: [{ who: "anchor", text: "准备好了" }] },
  ],
  joined: true,
  guild: "星河",
  consent: true,
};

const FAKE_ROUTES = {
  "call:app.info": { data: { ...DEFAULT_INFO, settings: { ...DEFAULT_INFO.settings, danmu: { platform: "douyin", room: "https://live.douyin.com/123456" } } } },
  "call:danmu.status": { data: LIVE },
  "call:sessions.list": { data: { rows: [] } },
  "call:advice.list": { data: ADVICE },
};

const out = path.resolve(process.argv[2] || path.join(ROOT, "build", "screens"));
if (!process.env.QW_SERVE) {
  const built = path.join(ROOT, "build", "tools", "qw-serve");
  if (existsSync(built)) process.env.QW_SERVE = built;
}

const serve = await startQwServe(["--now", String(NOW)]);
const browser = await launch();
try {
  await seed(serve.url);
  await mkdir(out, { recursive: true });
  // Movements finish at once, so every shot shows the settled page.
  const shooter = (p) => async (name) => {
    await p.evaluate(() => document.fonts.ready);
    const file = path.join(out, `${name}.png`);
    await p.screenshot({ path: file });
    console.log(`screenshot: ${file}`);
  };
  const page = await browserPage(browser, serve.url);
  await page.emulateMedia({ reducedMotion: "reduce" });
  const shot = shooter(page);

  await openStart(page, "#today");
  await page.waitForSelector(".today .task");
  await shot("today");

  await page.click('.nav[data-page="fans"]');
  await page.waitForSelector(".fans .people .row");
  await shot("fans");

  await page.click(".fans .people .row");
  await page.waitForSelector(".drawer.on");
  // In its place: with reduced motion it stands there at once, without the slide.
  await page.waitForFunction(() => getComputedStyle(document.querySelector(".drawer")).transform === "none");
  await shot("fan-drawer");
  await page.click('.drawer .tab[data-tab="送礼"]');
  await shot("fan-drawer-gifts");
  await page.click(".drawer .close");
  await page.waitForSelector(".drawer", { state: "detached" });

  await page.click('.nav[data-page="seen"]');
  await page.waitForSelector(".seen .people .row");
  await shot("seen");

  await page.click('.nav[data-page="sessions"]');
  await page.waitForSelector(".session-card");
  await shot("sessions");

  await page.click(".session-card");
  await page.waitForSelector(".session .cells");
  await shot("session");

  await page.click('.nav[data-page="settings"]');
  await page.waitForSelector(".settings #set-about");
  await shot("settings");
  await page.click('.set-nav a[href="#set-data"]');
  await page.waitForFunction(() => Math.abs(document.querySelector("#set-data").getBoundingClientRect().top - 24) < 4);
  await shot("settings-data");

  // The live panel and the advice page, from replies of our choosing.
  const ui = await serveUi();
  try {
    const fake = await fakePage(browser, ui.url, { routes: FAKE_ROUTES });
    await fake.emulateMedia({ reducedMotion: "reduce" });
    await fake.clock.setFixedTime(NOW * 1000);
    const fakeShot = shooter(fake);
    await openStart(fake, "#sessions");
    await fake.waitForSelector('.livebox[data-state="running"] .lf');
    await fakeShot("live-panel");
    await fake.click('.nav[data-page="advice"]');
    await fake.waitForSelector(".advice-item");
    await fakeShot("advice");
  } finally {
    await ui.close();
  }
} finally {
  await browser.close();
  await serve.close();
}
