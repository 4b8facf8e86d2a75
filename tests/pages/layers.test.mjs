// Layers, the keyboard and the narrow window in Chromium against the fake page-API global: what Esc closes
// and in which order, where the focus goes in dialogs and menus, which rows and menus Tab reaches, long
// names inside their boxes at both window widths, the fans toolbar at 1024 px, and the legal documents.

import { test } from "node:test";
import assert from "node:assert/strict";
import { serveUi, useBrowser, fakePage, openStart, DEFAULT_INFO } from "./lib/harness.mjs";

const env = useBrowser(serveUi);

// One long run of ASCII with no place to break, as some platforms' nicknames are.
const LONG = `x${"averyverylongnickname".repeat(6)}_end`;

const fanRow = (i, extra = {}) => ({
  id: `f${i}`,
  tier: "A",
  tier_label: "熟客",
  call_shown: `客人${i}`,
  call: `客人${i}`,
  nick: `nick${i}`,
  platform: "douyin",
  risk: "warning",
  birthday_in: 3,
  tags: ["爬山爬山爬山爬山", "周杰伦的老歌迷"],
  days_since_seen: 3,
  month_yuan: 1200,
  ...extra,
});

const ROWS = [fanRow(1, { call_shown: LONG, call: LONG, nick: LONG }), fanRow(2), fanRow(3)];
const COUNTS = { all: 54321, S: 10987, A: 23456, B: 34567, C: 45678, warning: 56789, lost: 99999 };

const detail = (id, name, nick) => ({
  fan: { id, platform: "douyin", nick, call: name, sessions: 3, days: {}, gifts: [] },
  view: { tier: "A", tier_label: "熟客", call_shown: name, was_higher: "", stage: "混熟了", risk: "warning", total_yuan: 10, month_yuan: 1, days_known: 9, manual_month: null },
  contact_log: [],
});

const ROUTES = {
  "call:fans.list": { data: { rows: ROWS, counts: COUNTS } },
  "call:fans.get": { data: detail("f1", LONG, LONG) },
  "call:fans.delete": { data: { ok: true } },
};

// The fans page of ROUTES (or of `routes`) with its rows drawn.
async function fansPage(opts = {}) {
  const page = await fakePage(env.browser, env.server.url, { routes: ROUTES, ...opts });
  await openStart(page, "#fans");
  await page.waitForSelector(".fans .people .row");
  return page;
}

async function openMergeMenu(page) {
  await page.click(".drawer-foot .btn >> text=和另一个人合并");
  await page.waitForSelector(".pop");
}

async function openDrawer(page) {
  await page.locator(".fans .people .row").first().click();
  await page.waitForSelector(".drawer.on");
}

const layers = (page) =>
  page.evaluate(() => ({
    dialog: document.querySelectorAll(".modal").length,
    pop: document.querySelectorAll(".pop").length,
    drawer: document.querySelectorAll(".drawer.on").length,
  }));

test("Esc closes the topmost layer only: a dialog, then a pop menu, then the drawer", async () => {
  const page = await fansPage();
  await openDrawer(page);

  // 删除 then Esc: the question goes as 算了 does, nothing is deleted, the drawer stays.
  await page.click(".drawer-foot .btn >> text=删除");
  await page.waitForSelector(".modal");
  await page.keyboard.press("Escape");
  assert.deepEqual(await layers(page), { dialog: 0, pop: 0, drawer: 1 });
  assert.deepEqual(await page.calls("fans.delete"), []);

  // The merge menu: Esc closes it and leaves the drawer.
  await openMergeMenu(page);
  await page.keyboard.press("Escape");
  assert.deepEqual(await layers(page), { dialog: 0, pop: 0, drawer: 1 });

  // An entry chosen from the keyboard asks its question; Esc answers 算了 and the focus is back on the
  // button that opened the menu.
  await openMergeMenu(page);
  await page.keyboard.press("Enter");
  await page.waitForSelector(".modal");
  assert.equal(await page.textContent(".dialog h3"), "合并成一个人？");
  await page.keyboard.press("Escape");
  assert.deepEqual(await layers(page), { dialog: 0, pop: 0, drawer: 1 });
  assert.deepEqual(await page.calls("fans.merge"), []);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "和另一个人合并");

  // Then the drawer.
  await page.keyboard.press("Escape");
  await page.waitForSelector(".drawer", { state: "detached" });
  assert.deepEqual(await layers(page), { dialog: 0, pop: 0, drawer: 0 });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("the drawer holds the focus while it is open, its pop menu included", async () => {
  const page = await fansPage();
  await page.focus(".fans .people .row");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".drawer.on");
  const where = () => page.evaluate(() => (document.activeElement?.closest(".drawer") ? "drawer" : document.activeElement?.closest(".pop") ? "pop" : document.activeElement?.tagName));
  const seen = new Set();
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press(i % 7 === 6 ? "Shift+Tab" : "Tab");
    seen.add(await where());
  }
  assert.deepEqual([...seen], ["drawer"]);
  // The merge menu, opened from the keyboard, takes the focus and gives it back.
  await page.focus(".drawer-foot .btn >> text=和另一个人合并");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".pop");
  assert.equal(await where(), "pop");
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "和另一个人合并");
  await page.context().close();
});

test("a pop menu goes with the drawer that opened it", async () => {
  const page = await fansPage();
  await openDrawer(page);
  await openMergeMenu(page);
  // The drawer closed by other means than a click (the frame's escape event, as a redraw would).
  await page.evaluate(() => document.dispatchEvent(new CustomEvent("qw:escape")));
  await page.waitForSelector(".drawer", { state: "detached" });
  assert.equal(await page.locator(".pop").count(), 0);
  await page.context().close();
});

test("dialogs close on Esc as their cancel button, keep the focus inside and give it back", async (t) => {
  await t.test("记一个人", async () => {
    const page = await fansPage();
    await page.focus(".head .btn.yolk");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".dialog.new-person");
    const inside = [];
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press(i < 9 ? "Tab" : "Shift+Tab");
      inside.push(await page.evaluate(() => Boolean(document.activeElement?.closest(".dialog"))));
    }
    assert.deepEqual(inside, Array(14).fill(true));
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".modal").count(), 0);
    assert.deepEqual(await page.calls("fans.save"), []);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "记一个人");
    await page.context().close();
  });

  await t.test("the feedback form", async () => {
    const page = await fakePage(env.browser, env.server.url);
    await openStart(page, "#today");
    await page.click('.nav[data-action="feedback"]');
    await page.waitForSelector(".dialog.feedback");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".modal").count(), 0);
    await page.context().close();
  });

  await t.test("a question that must be answered stays; a document over it closes first", async () => {
    const page = await fakePage(env.browser, env.server.url);
    await openStart(page, "#today");
    await page.evaluate(async () => (await import("/js/app.js")).consent("星光公会"));
    await page.waitForSelector(".dialog.consent");
    await page.click(".dialog.consent [data-legal=privacy]");
    await page.waitForSelector(".dialog.legal");
    assert.equal(await page.locator(".modal").count(), 2);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".dialog.legal").count(), 0);
    // The focus is back on the link it came from, in the question.
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.legal), "privacy");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".dialog.consent").count(), 1);
    assert.deepEqual(await page.calls("guild.consent"), []);
    await page.context().close();
  });
});

test("the keyboard reaches rows and menus, and opens them with Enter", async (t) => {
  await t.test("a fan row", async () => {
    const page = await fansPage();
    await page.focus(".fans .search input");
    let onRow = false;
    for (let i = 0; i < 20 && !onRow; i++) {
      await page.keyboard.press("Tab");
      onRow = await page.evaluate(() => document.activeElement?.matches(".people .row"));
    }
    assert.ok(onRow, "Tab never reached a fan row");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".drawer.on");
    assert.deepEqual(await page.calls("fans.get"), [{ id: "f1" }]);
    // Esc closes the drawer and the focus is back on the row.
    await page.keyboard.press("Escape");
    await page.waitForSelector(".drawer", { state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-posinset")), "1");
    await page.context().close();
  });

  await t.test("a to-do card's menu", async () => {
    const item = {
      key: "k1",
      occasion: "churn_warn",
      fan_id: "f1",
      fan: { tier: "B", tier_label: "面熟", call_shown: "粉丝1" },
      nick: "nick1",
      platform: "douyin",
      title: "粉丝1 三天没来了",
      action: "私信问一句",
      channel: "私信",
      script: "粉丝1，好几天没见你了",
      template_id: "t1",
    };
    const page = await fakePage(env.browser, env.server.url, {
      routes: {
        "call:today.list": { data: { today: "2026-05-20", total: 1, items: [item], rest: {}, seen_today: [], done_today: 0, show_money: true } },
        "call:today.done": { data: { ok: true } },
      },
    });
    await openStart(page, "#today");
    await page.waitForSelector(".task");
    await page.focus(".task .btn.yolk");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".pop");
    // The menu has the focus: the arrows walk it, Esc closes it back onto its button.
    assert.equal(await page.evaluate(() => document.activeElement?.className), "pop-item");
    await page.keyboard.press("ArrowDown");
    const second = await page.evaluate(() => document.activeElement?.textContent);
    assert.equal(second, (await page.locator(".pop-item").nth(1).textContent()));
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".pop").count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "做完了");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".pop");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelectorAll(".task:not(.leaving)").length === 0);
    assert.equal((await page.calls("today.done"))[0].how, "私信");
    await page.context().close();
  });
});

test("everything the keyboard reaches shows the one focus ring", async () => {
  const page = await fansPage();
  // A key first, so that the focus below counts as the keyboard's.
  await page.keyboard.press("Tab");
  const rings = await page.evaluate(() =>
    [".head .btn.yolk", ".seg.on", ".seg:not(.on)", ".fans .people .row", ".nav.on", '.nav[data-page="today"]'].map((sel) => {
      const el = document.querySelector(sel);
      el.focus();
      const cs = getComputedStyle(el);
      return [sel, el.matches(":focus-visible"), cs.outlineStyle, /233, 162, 59/.test(cs.boxShadow)];
    }),
  );
  for (const [sel, visible, outline, yolk] of rings) {
    assert.deepEqual([sel, visible, outline, yolk], [sel, true, "none", true]);
  }
  await page.context().close();
});

// Every element of `sel` lies inside its box `box` (its nearest ancestor of that selector); one whose text
// is cut carries it whole in its title.
function namesInside([sel, box]) {
  return [...document.querySelectorAll(sel)].map((el) => {
    const inner = el.getBoundingClientRect();
    const outer = el.closest(box).getBoundingClientRect();
    const cut = el.scrollWidth > el.clientWidth + 1;
    return {
      sel,
      inside: inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5,
      whole: !cut || el.title === el.textContent,
    };
  });
}

for (const width of [1320, 1024]) {
  test(`long names stay inside their boxes at ${width} px`, async () => {
    const seen = [{ sid: 1, nick: LONG, platform: "douyin", sessions: 4, last_seen: "2026-05-18" }];
    const others = [fanRow(9, { call_shown: `${LONG}_2`, nick: LONG })];
    const page = await fansPage({
      viewport: { width, height: 700 },
      routes: {
        ...ROUTES,
        "call:fans.list": { seq: [{ data: { rows: ROWS, counts: COUNTS } }, { data: { rows: [...ROWS, ...others], counts: COUNTS } }] },
        "call:seen.list": { data: { rows: seen } },
      },
    });
    const rows = await page.evaluate(namesInside, [".fans .people .row .name, .fans .people .row .nick, .fans .people .row .chip", ".row"]);
    // The chips in view on a row: the tier, risk and birthday chips whole; a tag is cut with an ellipsis or,
    // without room, moves out of view whole, never cut at the edge.
    const chips = await page.$eval(".fans .people .row", (row) => {
      const box = row.querySelector(".chips").getBoundingClientRect();
      return [...row.querySelectorAll(".chip")]
        .filter((c) => c.getBoundingClientRect().bottom <= box.bottom + 0.5)
        .map((c) => [c.title || c.textContent, c.getBoundingClientRect().right <= box.right + 0.5]);
    });
    assert.deepEqual(chips.slice(0, 3), [["熟客", true], ["该问候了", true], ["3 天后生日", true]]);
    assert.ok(chips.every(([, whole]) => whole), JSON.stringify(chips));
    await openDrawer(page);
    await page.waitForTimeout(500); // slid in
    const head = await page.evaluate(namesInside, [".drawer-head .title, .drawer-head .whence", ".drawer"]);
    await openMergeMenu(page);
    const menu = await page.evaluate(namesInside, [".pop-item", ".pop"]);
    const menuBox = await page.evaluate(() => document.querySelector(".pop").getBoundingClientRect().right <= innerWidth);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.click('.nav[data-page="seen"]');
    await page.waitForSelector(".seen .people .row");
    const seenRows = await page.evaluate(namesInside, [".seen .people .row .name", ".row"]);
    for (const r of [...rows, ...head, ...menu, ...seenRows]) assert.deepEqual(r, { sel: r.sel, inside: true, whole: true });
    assert.equal(menuBox, true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
}

test("at 1024 x 700 the fans toolbar keeps one line with its whole placeholder, and the AI fields theirs", async () => {
  const page = await fakePage(env.browser, env.server.url, {
    viewport: { width: 1024, height: 700 },
    routes: {
      ...ROUTES,
      "call:settings.get": { data: { ...DEFAULT_INFO.settings, day_start_hour: 5, chat_auto_file: true, ai_presets: [] } },
    },
  });
  // The text width of a field's placeholder against the room inside the field.
  const placeholders = (sel) =>
    page.evaluate((s) => {
      const c = document.createElement("canvas").getContext("2d");
      return [...document.querySelectorAll(s)].map((el) => {
        const cs = getComputedStyle(el);
        c.font = `${cs.fontSize} ${cs.fontFamily}`;
        const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
        return [el.placeholder, c.measureText(el.placeholder).width <= room];
      });
    }, sel);
  await openStart(page, "#fans");
  await page.waitForSelector(".fans .people .row");
  const line = await page.evaluate(() =>
    [...document.querySelector(".toolbar").children]
      .filter((el) => el.getClientRects().length)
      .map((el) => {
        const r = el.getBoundingClientRect();
        return Math.round(r.top + r.height / 2);
      }),
  );
  assert.equal(new Set(line).size, 1, `toolbar lines at ${JSON.stringify(line)}`);
  assert.deepEqual(await placeholders(".fans .search input"), [["找人：昵称、称呼、标签、备注", true]]);
  await page.click('.nav[data-page="settings"]');
  await page.waitForSelector(".ai-fields input");
  for (const [text, fits] of await placeholders(".ai-fields input")) assert.ok(fits, `the placeholder ${text} is cut`);
  await page.context().close();
});

test("the legal documents open in a framed dialog from 关于", async (t) => {
  for (const [key, title, heading] of [
    ["agreement", "用户协议", "用户协议 · 青梧记"],
    ["privacy", "隐私说明", "隐私说明 · 青梧记"],
  ]) {
    await t.test(title, async () => {
      const page = await fakePage(env.browser, env.server.url, {
        routes: { "call:settings.get": { data: { ...DEFAULT_INFO.settings, day_start_hour: 5, chat_auto_file: true, ai_presets: [] } } },
      });
      await openStart(page, "#settings");
      await page.click(`#set-about [data-legal=${key}]`);
      await page.waitForSelector(".dialog.legal iframe");
      assert.equal(await page.textContent(".dialog.legal h3"), title);
      const frame = page.frameLocator(".dialog.legal iframe");
      await frame.locator("h1").waitFor();
      assert.equal(await page.frames()[1].title(), heading);
      assert.match(await frame.locator("body").textContent(), /草稿 · 上线前请律师过目/);
      await page.click(".dialog.legal .btn >> text=关闭");
      assert.equal(await page.locator(".modal").count(), 0);
      // Opened again and read with the focus in the document: Esc there closes it too.
      await page.click(`#set-about [data-legal=${key}]`);
      await frame.locator("h1").click();
      await page.keyboard.press("Escape");
      assert.equal(await page.locator(".modal").count(), 0);
      await page.context().close();
    });
  }
});
