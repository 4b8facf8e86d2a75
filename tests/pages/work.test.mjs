// Whole flows of the daily work in Chromium against qw-serve and the real dispatcher, each on a fresh data
// folder holding the fixture store: today's list, the fans and their drawer, people seen, sessions.

import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, startQwServe, browserPage, openStart, toastTexts, fansListed, scanFans, fanRowNamed } from "./lib/harness.mjs";
import { NOW, TODAY, seed, api } from "./lib/fixture.mjs";

const env = useBrowser();

// A qw-serve of its own on the fixture store, and a page on it; `t.after` ends both.
async function fresh(t, fragment) {
  const serve = await startQwServe(["--now", String(NOW)]);
  t.after(() => serve.close());
  await seed(serve.url);
  const page = await browserPage(env.browser, serve.url);
  t.after(() => page.context().close());
  await openStart(page, fragment);
  page.api = (cmd, args) => api(serve.url, cmd, args);
  return page;
}

const hasToast = (page, text) =>
  page.waitForFunction((s) => [...document.querySelectorAll("#toasts .toast")].some((t) => t.textContent === s), text);

test("today: copy a message, mark one done and find it in the fan's contacts, put one off", async (t) => {
  const page = await fresh(t, "#today");
  await page.waitForSelector(".today .task");
  const listed = await page.api("today.list", { limit: 6 });
  const names = await page.$$eval(".task .task-top .name", (els) => els.map((e) => e.textContent));
  assert.equal(names.length, listed.items.length);
  assert.equal(await page.textContent(".today-head .lead"), `先做下面这 6 件就好，其余 ${listed.total - 6} 件不急。`);
  assert.equal(await page.textContent(".ring-text"), "0 / 6");

  // Copy the first card's message.
  const first = page.locator(".task").first();
  await first.locator(".btn", { hasText: "复制这句" }).click();
  await hasToast(page, `这句已复制，去平台里粘贴发给${names[0]}`);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), listed.items[0].script);

  // Mark it done by voice message: it leaves, the ring moves, and the program has the contact.
  await first.locator(".btn", { hasText: "做完了" }).click();
  await page.locator(".pop .pop-item", { hasText: "发语音" }).click();
  await hasToast(page, `记下了：发语音联系了${names[0]}`);
  await page.waitForFunction((n) => document.querySelectorAll(".task").length === n, names.length - 1);
  assert.equal(await page.textContent(".ring-text"), "1 / 6");

  // Put the next one off for a week.
  const second = listed.items[1];
  await page.locator(".task").first().locator(".btn", { hasText: "先不管" }).click();
  await page.locator(".pop .pop-item", { hasText: "一周后" }).click();
  await hasToast(page, "好，7 天后再提醒");
  await page.waitForFunction((n) => document.querySelectorAll(".task").length === n, names.length - 2);
  assert.equal(await page.textContent(".ring-text"), "1 / 5");

  const after_ = await page.api("today.list", { limit: 200 });
  const keys = after_.items.map((i) => `${i.fan_id}/${i.key}`);
  assert.ok(!keys.includes(`${listed.items[0].fan_id}/${listed.items[0].key}`));
  assert.ok(!keys.includes(`${second.fan_id}/${second.key}`));
  assert.equal(after_.done_today, 1);

  // The contact shows in the fan's drawer, opened from the fans page.
  await page.click('.nav[data-page="fans"]');
  await page.waitForSelector(".fans .people .row");
  await page.fill(".search input", listed.items[0].nick);
  await page.waitForFunction((n) => {
    const rows = document.querySelectorAll(".fans .people .row .name");
    return rows.length === 1 && rows[0].textContent === n;
  }, names[0]);
  await page.click(".fans .people .row");
  await page.waitForSelector(".drawer.on");
  await page.click(".drawer .tab:text('联系记录')");
  const first_ = await page.textContent(".drawer .timeline li");
  assert.ok(first_.startsWith(`${TODAY}发语音`), first_);

  // Drawn again, the page counts the contact as done today and lists neither item.
  await page.keyboard.press("Escape");
  await page.click('.nav[data-page="today"]');
  await page.waitForSelector(".today .task");
  assert.equal(await page.textContent(".ring-text"), "1 / 7");
  assert.deepEqual(page.errors, []);
});

test("fans: search, a tier, the drawer's edits and a refused birthday, a gift corrected, a merge, a delete", async (t) => {
  const page = await fresh(t, "#fans");
  await page.waitForSelector(".fans .people .row");
  // The list holds every fan; only those in view are drawn.
  const all = 36;
  await page.waitForFunction(fansListed, all);
  assert.ok((await page.locator(".fans .people .row").count()) < all);

  // Search and tier filter.
  await page.fill(".search input", "橘子");
  await page.waitForFunction(() => document.querySelectorAll(".fans .people .row").length === 1);
  assert.equal(await page.textContent(".fans .people .row .name"), "橘子");
  await page.fill(".search input", "");
  await page.waitForFunction(fansListed, all);
  await page.click(".seg:has-text('铁杆')");
  await page.waitForFunction(() => document.querySelectorAll(".fans .people .row").length === 3);
  assert.deepEqual(
    await page.$$eval(".fans .people .row .chips .chip:first-child", (els) => [...new Set(els.map((e) => e.textContent))]),
    ["铁杆"],
  );
  await page.click(".seg:has-text('全部')");
  await page.waitForFunction(fansListed, all);

  // The drawer of 陈哥: a new call name and birthday are saved.
  await (await fanRowNamed(page, "陈哥")).click();
  await page.waitForSelector(".drawer.on");
  await page.fill(".drawer .field:has-text('称呼') input", "陈老板");
  await page.fill(".drawer .field:has-text('生日') input", "6-1");
  await page.click(".drawer-foot .btn.yolk");
  await hasToast(page, "存好了");
  await page.waitForFunction(() => document.querySelector(".drawer-head .title")?.textContent === "陈老板");
  let f01 = await page.api("fans.get", { id: "f01" });
  assert.equal(f01.fan.call, "陈老板");
  assert.equal(f01.fan.birthday, "06-01");
  // The list behind reloaded.
  await fanRowNamed(page, "陈老板");

  // A birthday the program cannot read is its error toast, and nothing is saved.
  await page.fill(".drawer .field:has-text('生日') input", "13-40");
  await page.click(".drawer-foot .btn.yolk");
  await page.waitForSelector(".toast.err");
  assert.deepEqual(await toastTexts(page, ".toast.err"), ["没有这一天：13-40"]);
  assert.equal(await page.inputValue(".drawer .field:has-text('生日') input"), "13-40");
  f01 = await page.api("fans.get", { id: "f01" });
  assert.equal(f01.fan.birthday, "06-01");

  // A gift corrected: one more of the newest entry, the amount following at the old unit price.
  await page.click(".drawer .tab:text('送礼')");
  const newest = f01.fan.gifts.at(-1);
  await page.locator(".drawer .gift-text").first().click();
  await page.fill(".gift-edit input[title='几个']", String(newest.n + 1));
  await page.click(".gift-edit .btn.yolk");
  await hasToast(page, "改好了");
  f01 = await page.api("fans.get", { id: "f01" });
  const corrected = f01.fan.gifts.find((g) => g.day === newest.day && g.gift === newest.gift);
  assert.equal(corrected.n, newest.n + 1);
  assert.equal(corrected.yuan, Math.round((newest.yuan / newest.n) * (newest.n + 1) * 100) / 100);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".drawer", { state: "detached" });

  // Merge 南风 into 大刘, both of douyin.
  await (await fanRowNamed(page, "大刘")).click();
  await page.waitForSelector(".drawer.on");
  await page.click(".drawer-foot .btn:has-text('和另一个人合并')");
  await page.waitForSelector(".pop");
  assert.equal(await page.textContent(".pop .pop-label"), "把谁并进「大刘」？");
  const offered = await page.$$eval(".pop .pop-item", (els) => els.map((e) => e.textContent));
  assert.ok(offered.includes("南风（南风知我意）"));
  assert.ok(!offered.some((o) => o.startsWith("大刘（")));
  assert.ok(!offered.includes("老王（老王在路上）"), "a fan of another platform is not offered");
  await page.click(".pop .pop-item:text-is('南风（南风知我意）')");
  await page.click(".dialog .btn.yolk:text('合并')");
  await hasToast(page, "合并好了");
  await page.waitForFunction(fansListed, 35);
  assert.ok(!(await scanFans(page)).names.includes("南风"));
  await page.waitForSelector(".drawer.on .drawer-head .title:text-is('大刘')");
  await assert.rejects(page.api("fans.get", { id: "f12" }), /没有这个人/);

  // Delete 大刘, in the drawer opened again (the one before may still be sliding out).
  await page.click(".drawer.on .drawer-foot .btn:has-text('删除')");
  await page.click(".dialog .btn.primary:text('删掉')");
  await hasToast(page, "删掉了");
  await page.waitForSelector(".drawer", { state: "detached" });
  await page.waitForFunction(fansListed, 34);
  assert.ok(!(await scanFans(page)).names.includes("大刘"));
  assert.deepEqual(page.errors, []);
});

test("fans: a person recorded by hand opens in the drawer", async (t) => {
  const page = await fresh(t, "#fans");
  await page.waitForSelector(".fans .people .row");
  await page.click(".head .btn.yolk");
  await page.fill(".dialog.new-person input >> nth=0", "手记的人");
  await page.fill(".dialog.new-person input >> nth=1", "阿手");
  await page.click(".dialog.new-person .btn.yolk");
  await hasToast(page, "记下了");
  await page.waitForSelector(".drawer.on .drawer-head .title:text-is('阿手')");
  assert.equal(await page.$(".dialog.new-person"), null);
  await page.waitForFunction(fansListed, 37);
  await fanRowNamed(page, "阿手");
});

test("seen: file one person as a fan and dismiss another", async (t) => {
  const page = await fresh(t, "#seen");
  await page.waitForSelector(".seen-list .row");
  const nicks = await page.$$eval(".seen-list .row .name", (els) => els.map((e) => e.textContent));
  assert.equal(nicks[0], "路人小张");

  await page.click(".seen-list .row:has(.name:text-is('路人小张')) .btn:text('记下来')");
  await hasToast(page, "记下来了，补一下称呼吧");
  await page.waitForSelector(".drawer.on .drawer-head .title:text-is('路人小张')");
  const found = await page.api("fans.list", { q: "路人小张" });
  assert.equal(found.rows.length, 1);
  assert.equal(found.rows[0].sessions, 6);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".drawer", { state: "detached" });

  await page.click(".seen-list .row:has(.name:text-is('爱吃火锅')) .btn:text('不用记')");
  await hasToast(page, "好，不提醒他了");
  await page.locator(".seen-list .row:has(.name:text-is('爱吃火锅'))").waitFor({ state: "detached" });
  const left = (await page.api("seen.list")).rows.map((r) => r.nick);
  assert.ok(!left.includes("爱吃火锅"));
  assert.ok(!left.includes("路人小张"));
  assert.equal(await page.locator(".seen-list .row").count(), nicks.length - 2);
});

test("sessions: open one session and enter a figure by hand, then clear it", async (t) => {
  const page = await fresh(t, "#sessions");
  await page.waitForSelector(".session-card");
  assert.equal(await page.locator(".session-card").count(), 6);
  assert.equal(await page.textContent(".session-card .s-line"), "20:05 开播 · 1.6 小时 · 抖音");
  await page.click(".session-card");
  await page.waitForSelector(".session .cells");
  assert.equal(await page.textContent(".session .title"), "5月19日 这一场");
  assert.equal(await page.textContent(".cell[data-key='acu'] .badge"), "主播填");

  await page.fill(".cell[data-key='pay_rate'] input", "12");
  await page.locator(".cell[data-key='pay_rate'] input").blur();
  await hasToast(page, "记下了");
  await page.waitForSelector(".cell[data-key='pay_rate'] .badge.manual");
  assert.equal(await page.textContent(".cell[data-key='pay_rate'] .v"), "12 %");
  const [seq] = (await page.api("sessions.list")).rows.map((r) => r.seq);
  assert.deepEqual((await page.api("sessions.get", { seq })).diag.metrics.pay_rate, { value: 12, source: "主播填" });

  // A text that is not a number is the program's refusal.
  await page.fill(".cell[data-key='avg_stay'] input", "很久");
  await page.locator(".cell[data-key='avg_stay'] input").blur();
  await page.waitForSelector(".toast.err");
  assert.deepEqual(await toastTexts(page, ".toast.err"), ["avg_stay 要填数字"]);

  await page.fill(".cell[data-key='pay_rate'] input", "");
  await page.locator(".cell[data-key='pay_rate'] input").blur();
  await hasToast(page, "清掉了，用回软件估算");
  await page.waitForSelector(".cell[data-key='pay_rate'] .badge.estimate");
  assert.equal((await page.api("sessions.get", { seq })).diag.metrics.pay_rate.source, "软件估算");
});
