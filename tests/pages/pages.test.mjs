// The today, fans, people-seen and sessions pages in Chromium against the fake page-API global: what each
// page sends and shows for replies of our choosing.

import { test } from "node:test";
import assert from "node:assert/strict";
import { serveUi, useBrowser, fakePage, openStart, toastTexts, DEFAULT_INFO, scanFans, fanRowNamed } from "./lib/harness.mjs";

const env = useBrowser(serveUi);

const AI_INFO = {
  ...DEFAULT_INFO,
  settings: { ...DEFAULT_INFO.settings, ai: { base_url: "https://ai.example/v1", model: "m1", key: "******" } },
};

function item(n, extra = {}) {
  const call = `粉丝${n}`;
  return {
    key: `k${n}`,
    occasion: "churn_warn",
    fan_id: `f${n}`,
    fan: { tier: "B", tier_label: "面熟", stage: "混熟了", call_shown: call },
    nick: `nick${n}`,
    platform: "douyin",
    title: `${call} 三天没来了`,
    action: "私信问一句",
    channel: "私信",
    script: `${call}，好几天没见你了`,
    template_id: `t${n}`,
    my_last: null,
    ai_prompt: `情况：${call}\n我原本想说：${call}，好几天没见你了`,
    ...extra,
  };
}

const TODAY_LIST = {
  today: "2026-05-20",
  total: 9,
  items: [1, 2, 3, 4, 5, 6].map((n) => item(n)),
  rest: { churn_warn: 2, daily_care: 1 },
  seen_today: [{ id: "f1", call: "粉丝1", tier: "S", tier_label: "铁杆", yuan: 52 }],
  done_today: 2,
  show_money: true,
};

const FAN_DETAIL = {
  fan: {
    id: "f1",
    platform: "douyin",
    nick: "陈哥哥",
    call: "陈哥",
    birthday: "5-24",
    tags: ["爬山", "周杰伦"],
    sessions: 4,
    days: { "2026-05-01": 30, "2026-05-10": 0 },
    gifts: [
      { day: "2026-05-01", gift: "玫瑰", n: 3, yuan: 30 },
      { day: "2026-05-10", gift: "小心心", n: 2, yuan: 0 },
    ],
    created: "2026-04-01",
    first_seen: "2026-04-01",
    last_seen: "2026-05-10",
    last_gift: "2026-05-01",
    last_contact: "",
    manual_yuan: 0,
  },
  view: { tier: "B", tier_label: "面熟", call_shown: "陈哥", was_higher: "", stage: "混熟了", risk: "warning", total_yuan: 30, month_yuan: 30, days_known: 49, manual_month: null },
  contact_log: [{ day: "2026-05-12", how: "私信", item: "churn_warn:2026-05" }],
};

async function ringText(page) {
  return (await page.textContent(".ring-text")).trim();
}

// Opens a card's pop menu by its button text and picks an entry.
async function pick(page, cardIndex, button, entry) {
  await page.locator(".task").nth(cardIndex).locator(".btn", { hasText: button }).click();
  await page.locator(".pop .pop-item", { hasText: entry }).click();
}

async function waitCards(page, n) {
  await page.waitForFunction((k) => document.querySelectorAll(".task:not(.leaving)").length === k, n);
}

// ---------------------------------------------------------------------------------------------------------
// Today

test("today: the head, the ring through done, snooze and expand, the title without the name", async () => {
  const nine = [1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) => item(n));
  const page = await fakePage(env.browser, env.server.url, {
    routes: {
      "call:today.list": { seq: [{ data: TODAY_LIST }, { data: { ...TODAY_LIST, items: nine, rest: {} } }] },
      "call:today.done": { data: { ok: true } },
      "call:today.snooze": { data: { ok: true } },
    },
  });
  await openStart(page);
  await page.waitForSelector(".task");
  assert.equal(await page.textContent(".today-date .date"), "5月20日");
  assert.equal(await page.textContent(".today-date .weekday"), "周三");
  assert.equal(await page.textContent(".today-head .lead"), "先做下面这 6 件就好，其余 3 件不急。");
  assert.equal(await ringText(page), "2 / 8");
  assert.deepEqual(await page.calls("today.list"), [{ limit: 6 }]);
  assert.equal(await page.locator(".task .title-line").first().textContent(), "三天没来了");
  // The held-back list names the occasions.
  assert.deepEqual(await page.$$eval(".rest-row", (els) => els.map((e) => e.textContent)), ["该问候了2", "日常问候1"]);
  // The side chip of a fan seen today carries the tier name and today's money.
  assert.equal(await page.getAttribute(".seen-today .chip.person", "title"), "铁杆 · 今天 52");

  await pick(page, 0, "做完了", "私信");
  await waitCards(page, 5);
  await pick(page, 0, "做完了", "粉丝群");
  await waitCards(page, 4);
  await pick(page, 0, "先不管", "三天后");
  await waitCards(page, 3);
  assert.equal(await ringText(page), "4 / 7");

  await page.click(".rest-card .btn");
  await page.waitForFunction(() => document.querySelectorAll(".task").length === 9);
  assert.deepEqual((await page.calls("today.list")).at(-1), { limit: 200 });
  assert.equal(await ringText(page), "2 / 11");
  assert.equal(await page.$(".rest-card"), null);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("today: an edited letter is what is sent, copied and given to the AI prompt", async () => {
  const page = await fakePage(env.browser, env.server.url, {
    routes: { "call:today.list": { data: TODAY_LIST }, "call:today.done": { data: { ok: true } } },
  });
  await openStart(page);
  await page.waitForSelector(".task");
  const letter = page.locator(".task").first().locator(".letter-text");
  await letter.fill("改过$&的话");
  assert.ok(await page.locator(".task").first().locator(".tag.edited.on").count());

  await page.locator(".task").first().locator(".btn", { hasText: "复制给豆包" }).click();
  await page.waitForSelector(".toast");
  const clip = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(clip, "情况：粉丝1\n我原本想说：改过$&的话");
  assert.deepEqual((await page.calls("usage.click")).at(-1), { name: "copy_doubao" });

  // The channel menu: the item's own channel first, then the rest in their order.
  await page.locator(".task").first().locator(".btn", { hasText: "做完了" }).click();
  assert.deepEqual(await page.$$eval(".pop .pop-item", (els) => els.map((e) => e.textContent)), [
    "私信",
    "发语音",
    "语音电话",
    "直播里说",
    "粉丝群",
  ]);
  await page.locator(".pop .pop-item", { hasText: "发语音" }).click();
  await page.waitForFunction(() => [...document.querySelectorAll(".toast")].some((t) => t.textContent.startsWith("记下了")));
  assert.deepEqual(await page.calls("today.done"), [
    { fan_id: "f1", key: "k1", occasion: "churn_warn", how: "发语音", template_id: "t1", text: "改过$&的话", filled: "粉丝1，好几天没见你了" },
  ]);
  assert.ok((await toastTexts(page)).includes("记下了：发语音联系了粉丝1"));

  // Undoing the edit hides the tag again.
  const second = page.locator(".task").nth(1);
  await second.locator(".letter-text").fill("别的话");
  await second.locator(".letter-text").fill("粉丝2，好几天没见你了");
  assert.equal(await second.locator(".tag.edited.on").count(), 0);
  await page.context().close();
});

test("today: snoozes, failures and the AI suggestions", async (t) => {
  await t.test("a snooze sends its days and says when", async () => {
    const cases = [
      ["明天再说", 1, "好，明天再提醒"],
      ["三天后", 3, "好，3 天后再提醒"],
      ["一周后", 7, "好，7 天后再提醒"],
      ["这阵子都不用", 30, "好，这阵子不提他了"],
    ];
    const page = await fakePage(env.browser, env.server.url, {
      routes: { "call:today.list": { data: TODAY_LIST }, "call:today.snooze": { data: { ok: true } } },
    });
    await openStart(page);
    await page.waitForSelector(".task");
    for (const [i, [entry, days, say]] of cases.entries()) {
      await pick(page, 0, "先不管", entry);
      await page.waitForFunction((s) => [...document.querySelectorAll(".toast")].some((x) => x.textContent === s), say);
      assert.deepEqual((await page.calls("today.snooze")).at(-1), { fan_id: `f${i + 1}`, key: `k${i + 1}`, days });
      await waitCards(page, 5 - i);
    }
    await page.context().close();
  });

  await t.test("a failed done leaves the card and the ring", async () => {
    const page = await fakePage(env.browser, env.server.url, {
      routes: { "call:today.list": { data: TODAY_LIST }, "call:today.done": { reject: "没有这个人" } },
    });
    await openStart(page);
    await page.waitForSelector(".task");
    await pick(page, 0, "做完了", "私信");
    await page.waitForSelector(".toast.err");
    assert.deepEqual(await toastTexts(page, ".toast.err"), ["没有这个人"]);
    assert.equal(await page.locator(".task:not(.leaving)").count(), 6);
    assert.equal(await ringText(page), "2 / 8");
    await page.context().close();
  });

  await t.test("AI 改一改 offers the cleaned lines and puts a chosen one into the letter", async () => {
    const page = await fakePage(env.browser, env.server.url, {
      routes: {
        "call:app.info": { data: AI_INFO },
        "call:today.list": { data: TODAY_LIST },
        "call:ai.polish": { data: { text: "1. 你好呀今天辛苦了\n2）“谢谢你一直在”\n- ok" } },
      },
    });
    await openStart(page);
    await page.waitForSelector(".task");
    const first = page.locator(".task").first();
    await first.locator(".btn", { hasText: "AI 改一改" }).click();
    await first.locator(".sug").first().waitFor();
    assert.deepEqual(await first.locator(".sug").allTextContents(), ["你好呀今天辛苦了", "谢谢你一直在"]);
    assert.deepEqual(await page.calls("ai.polish"), [{ prompt: TODAY_LIST.items[0].ai_prompt }]);
    assert.equal(await first.locator(".btn", { hasText: "AI 改一改" }).isEnabled(), true);
    await first.locator(".sug").nth(1).click();
    assert.equal(await first.locator(".letter-text").textContent(), "谢谢你一直在");
    assert.equal(await first.locator(".sug").count(), 0);
    assert.ok(await first.locator(".tag.edited.on").count());
    await page.context().close();
  });

  await t.test("the answer's marks and quotes are taken off; short lines are dropped; three at most", async () => {
    const page = await fakePage(env.browser, env.server.url);
    await openStart(page);
    const got = await page.evaluate(async () => {
      const { suggestionsOf } = await import("/js/pages/today.js");
      return [
        suggestionsOf("版本 1：「今天也辛苦啦」\r\n\r\n版本2: 早点休息哦\n* 好\n• 明天见呀朋友\n3、第四句也很好"),
        suggestionsOf("12) \"嗨嗨你好呀\" \n一二三"),
        suggestionsOf(""),
      ];
    });
    assert.deepEqual(got, [["今天也辛苦啦", "早点休息哦", "明天见呀朋友"], ["嗨嗨你好呀"], []]);
    await page.context().close();
  });

  await t.test("without a whole AI setting there is no AI button and the side card says where to add one", async () => {
    const noModel = { ...AI_INFO, settings: { ...AI_INFO.settings, ai: { ...AI_INFO.settings.ai, model: "" } } };
    const page = await fakePage(env.browser, env.server.url, {
      routes: { "call:app.info": { data: noModel }, "call:today.list": { data: TODAY_LIST } },
    });
    await openStart(page);
    await page.waitForSelector(".task");
    assert.equal(await page.locator(".btn", { hasText: "AI 改一改" }).count(), 0);
    assert.match(await page.textContent(".ways-card p"), /想一键改，可以在设置里接上自己的 AI。$/);
    await page.context().close();
  });
});

test("today: a person seen often is filed or dismissed without moving the ring", async () => {
  const fileItem = {
    key: "file",
    occasion: "new_regular",
    seen_sid: 7,
    nick: "路人甲",
    platform: "douyin",
    title: "「路人甲」来过 3 场了，还没记下来",
    action: "记一下他的称呼",
    channel: "直播里说",
    script: "又见到你了，欢迎常来。",
  };
  const page = await fakePage(env.browser, env.server.url, {
    routes: {
      "call:today.list": { data: { ...TODAY_LIST, items: [fileItem, { ...fileItem, seen_sid: 8, nick: "路人乙" }], total: 2 } },
      "call:seen.file": { data: FAN_DETAIL },
      "call:seen.dismiss": { data: { ok: true } },
      "call:fans.get": { data: FAN_DETAIL },
    },
  });
  await openStart(page);
  await page.waitForSelector(".task");
  assert.equal(await page.locator(".task").first().locator(".seal").textContent(), "新");
  assert.equal(await page.locator(".task").first().locator(".chip.C").count(), 0);
  await page.locator(".task").first().locator(".btn", { hasText: "记下来" }).click();
  await page.waitForSelector(".drawer.on");
  assert.deepEqual(await page.calls("seen.file"), [{ sid: 7 }]);
  assert.deepEqual(await page.calls("fans.get"), [{ id: "f1" }]);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".drawer", { state: "detached" });
  await page.locator(".task:not(.leaving)").first().locator(".btn", { hasText: "不用记" }).click();
  await waitCards(page, 0);
  assert.deepEqual(await page.calls("seen.dismiss"), [{ sid: 8 }]);
  assert.equal(await ringText(page), "2 / 4");
  assert.ok((await toastTexts(page)).includes("好的，不再提醒这个人"));
  await page.context().close();
});

// ---------------------------------------------------------------------------------------------------------
// Fans

const ROWS = [
  { id: "f1", tier: "S", tier_label: "铁杆", call_shown: "陈哥", call: "陈哥", nick: "陈哥哥", platform: "douyin", risk: "normal", birthday_in: 0, tags: ["爬山", "周杰伦", "猫"], days_since_seen: 0, month_yuan: 5200 },
  { id: "f2", tier: "A", tier_label: "熟客", call_shown: "小美", call: "小美", nick: "小美", platform: "kuaishou", risk: "warning", birthday_in: 7, tags: [], days_since_seen: 6, month_yuan: 1200 },
  { id: "f3", tier: "C", tier_label: "新来", call_shown: "路过", call: "", nick: "路过", platform: "douyin", risk: "lost", birthday_in: 8, tags: [], days_since_seen: 40, month_yuan: 0 },
  { id: "f4", tier: "B", tier_label: "面熟", call_shown: "团子", call: "团子", nick: "团子团子", platform: "douyin", risk: "normal", tags: [], days_since_seen: null, month_yuan: 150 },
];
const LIST = { rows: ROWS, counts: { all: 4, S: 1, A: 1, B: 1, C: 1, warning: 1, lost: 1 } };

test("fans: rows, chips and the name line", async () => {
  const page = await fakePage(env.browser, env.server.url, { routes: { "call:fans.list": { data: LIST } } });
  await openStart(page, "#fans");
  await page.waitForSelector(".people .row");
  const rows = await page.$$eval(".people .row", (els) =>
    els.map((r) => [
      r.querySelector(".nick").textContent,
      [...r.querySelectorAll(".chips .chip")].map((c) => c.textContent),
      r.querySelector(".fig .v").textContent,
    ]),
  );
  assert.deepEqual(rows, [
    ["陈哥哥 · 抖音", ["铁杆", "今天生日", "爬山", "周杰伦"], "今天"],
    ["快手", ["熟客", "该问候了", "7 天后生日"], "6 天前"],
    ["抖音", ["新来", "很久没来"], "1 个月前"],
    ["团子团子 · 抖音", ["面熟"], "没来过"],
  ]);
  assert.deepEqual(await page.$$eval(".seg", (els) => els.map((e) => e.textContent)), [
    "全部4",
    "铁杆1",
    "熟客1",
    "面熟1",
    "新来1",
    "该问候了1",
    "很久没来1",
  ]);
  assert.equal(await page.textContent(".seg.on"), "全部4");
  await page.context().close();
});

test("fans: search waits 220 ms after the last key; segments set tier and risk together", async () => {
  const page = await fakePage(env.browser, env.server.url, { clock: true, routes: { "call:fans.list": { data: LIST } } });
  await openStart(page, "#fans");
  await page.waitForSelector(".people .row");
  await page.clock.pauseAt(Date.now() + 1000);
  const before = (await page.calls("fans.list")).length;
  await page.focus(".search input");
  for (const ch of "abcde") {
    await page.keyboard.type(ch);
    await page.clock.runFor(50);
  }
  await page.clock.runFor(169);
  assert.equal((await page.calls("fans.list")).length, before);
  await page.clock.runFor(1);
  await page.waitForFunction((n) => window.__qw.callsOf("fans.list").length === n + 1, before);
  assert.deepEqual((await page.calls("fans.list")).at(-1), { q: "abcde", tier: "", risk: "", sort: "" });

  await page.click(".seg:text('铁杆')");
  await page.click(".seg:text('该问候了')");
  await page.waitForFunction((n) => window.__qw.callsOf("fans.list").length === n + 3, before);
  assert.deepEqual((await page.calls("fans.list")).at(-1), { q: "abcde", tier: "", risk: "warning", sort: "" });
  await page.waitForSelector(".seg.on:text('该问候了')");
  await page.click(".seg:text('全部')");
  await page.selectOption(".toolbar select", "cold");
  await page.waitForFunction((n) => window.__qw.callsOf("fans.list").length === n + 5, before);
  assert.deepEqual((await page.calls("fans.list")).at(-1), { q: "abcde", tier: "", risk: "", sort: "cold" });
  await page.context().close();
});

test("fans: a late reply of an older search does not overwrite a newer one", async () => {
  const page = await fakePage(env.browser, env.server.url, { routes: { "call:fans.list": { data: LIST } } });
  await openStart(page, "#fans");
  await page.waitForSelector(".people .row");
  // The reply to the search "a" is held back until the test lets it go, with rows of its own.
  await page.evaluate(() => {
    const host = window.qwHost;
    const plain = host.invoke.bind(host);
    host.invoke = (command, args) => {
      if (args?.cmd === "fans.list" && args.args?.q === "a") {
        return new Promise((resolve) => {
          window.__release = () => plain(command, args).then((r) => resolve({ ...r, rows: r.rows.slice(3) }));
        });
      }
      return plain(command, args);
    };
  });
  await page.fill(".search input", "a");
  await page.waitForFunction(() => typeof window.__release === "function");
  await page.route_("call:fans.list", { data: { ...LIST, rows: ROWS.slice(0, 1) } });
  await page.fill(".search input", "ab");
  await page.waitForFunction(() => document.querySelectorAll(".people .row").length === 1);
  await page.evaluate(() => window.__release());
  await page.waitForFunction(() => window.__qw.callsOf("fans.list").some((a) => a.q === "a"));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await page.$$eval(".people .row .name", (els) => els.map((e) => e.textContent)), ["陈哥"]);
  await page.context().close();
});

test("fans: the empty states", async () => {
  const empty = { rows: [], counts: { all: 0, S: 0, A: 0, B: 0, C: 0, warning: 0, lost: 0 } };
  const page = await fakePage(env.browser, env.server.url, { routes: { "call:fans.list": { data: empty } } });
  await openStart(page, "#fans");
  await page.waitForSelector(".empty h3");
  assert.equal(await page.textContent(".empty h3"), "还没有登记的粉丝");
  await page.fill(".search input", "zz");
  await page.waitForFunction(() => document.querySelector(".empty p")?.textContent === "换个词试试");
  assert.equal(await page.textContent(".empty h3"), "没找到");
  await page.context().close();
});

test("fans: a new person without a platform is refused and the dialog stays", async () => {
  const page = await fakePage(env.browser, env.server.url, { routes: { "call:fans.save": { reject: "先选平台" } } });
  await openStart(page, "#fans");
  await page.click(".head .btn.yolk");
  await page.waitForSelector(".dialog.new-person");
  assert.equal(await page.textContent(".dialog.new-person .opt.on"), "抖音");
  assert.ok(await page.$eval(".dialog.new-person input", (e) => e === document.activeElement));
  await page.click(".dialog.new-person .opt.on");
  await page.fill(".dialog.new-person input >> nth=0", "新人");
  await page.click(".dialog.new-person .btn.yolk");
  await page.waitForSelector(".toast.err");
  assert.deepEqual(await toastTexts(page, ".toast.err"), ["先选平台"]);
  assert.deepEqual(await page.calls("fans.save"), [{ patch: { platform: "", nick: "新人", call: "" } }]);
  assert.ok(await page.$(".dialog.new-person"));
  await page.context().close();
});

test("fans: the drawer's profile, save and its failure", async () => {
  const page = await fakePage(env.browser, env.server.url, {
    routes: {
      "call:fans.list": { data: LIST },
      "call:fans.get": { data: FAN_DETAIL },
      "call:fans.save": { seq: [{ reject: "生日认不出来：5-x（写成 5-20 这样）" }, { data: FAN_DETAIL }] },
    },
  });
  await openStart(page, "#fans");
  await page.click(".people .row");
  await page.waitForSelector(".drawer.on");
  assert.equal(await page.textContent(".drawer-head .title"), "陈哥");
  assert.equal(await page.inputValue(".drawer .field:has-text('喜欢（标签）') input"), "爬山、周杰伦");
  assert.match(await page.textContent(".drawer .dates"), /^进档案：2026-04-01　第一次来：2026-04-01　上次来：2026-05-10　上次送礼：2026-05-01　上次联系：—$/);
  const save = page.locator(".drawer-foot .btn.yolk");
  assert.equal(await save.isDisabled(), true);
  await page.fill(".drawer .field:has-text('生日') input", "5-x");
  await page.click(".drawer .field:has-text('性子') .opt:text('默默陪')");
  await page.click(".drawer .field:has-text('性子') .opt:text('默默陪')");
  await save.click();
  await page.waitForSelector(".toast.err");
  assert.deepEqual(await page.calls("fans.save"), [{ id: "f1", patch: { birthday: "5-x", kind: "" } }]);
  // The typed value stays for another try.
  assert.equal(await page.inputValue(".drawer .field:has-text('生日') input"), "5-x");
  await save.click();
  await page.waitForFunction(() => [...document.querySelectorAll(".toast")].some((t) => t.textContent === "存好了"));
  // Redrawn from the reply: the change set is empty again, and the list behind reloaded.
  assert.equal(await page.locator(".drawer-foot .btn.yolk").isDisabled(), true);
  assert.ok((await page.calls("fans.list")).length >= 2);
  await page.click(".drawer .tab:text('联系记录')");
  assert.equal(await page.textContent(".drawer .timeline li"), "2026-05-12私信　churn_warn");
  await page.context().close();
});

test("fans: correcting and deleting a gift entry", async () => {
  const page = await fakePage(env.browser, env.server.url, {
    clock: true,
    routes: {
      "call:fans.get": { data: FAN_DETAIL },
      "call:fans.edit_gift": { data: FAN_DETAIL },
      "call:fans.del_gift": { data: FAN_DETAIL },
    },
  });
  await openStart(page);
  await page.evaluate(async () => (await import("/js/pages/fans.js")).openFan("f1"));
  await page.waitForSelector(".drawer");
  await page.click(".drawer .tab:text('送礼')");
  // Newest first: the gift of 05-10, then the roses of 05-01.
  assert.deepEqual(await page.$$eval(".drawer .gift-text", (els) => els.map((e) => e.textContent)), ["小心心 × 2　0 元", "玫瑰 × 3　30 元"]);
  assert.equal(await page.$$eval(".gift-chart .bar", (els) => els.map((e) => e.className).join()), "bar,bar pale");

  await page.click(".drawer .gift-text:text('玫瑰')");
  const count = page.locator(".gift-edit input[title='几个']");
  const sum = page.locator(".gift-edit input[title='一共多少元']");
  assert.equal(await sum.inputValue(), "30");
  await count.fill("5");
  assert.equal(await sum.inputValue(), "50");
  await sum.fill("42");
  await count.fill("6");
  assert.equal(await sum.inputValue(), "42");
  await page.click(".gift-edit .btn.yolk");
  await page.waitForFunction(() => [...document.querySelectorAll(".toast")].some((t) => t.textContent === "改好了"));
  assert.deepEqual(await page.calls("fans.edit_gift"), [{ id: "f1", day: "2026-05-01", gift: "玫瑰", n: 6, yuan: 42 }]);

  // A gift worth nothing keeps an empty amount, and saves null.
  await page.click(".drawer .gift-text:text('小心心')");
  assert.equal(await sum.inputValue(), "");
  await count.fill("4");
  assert.equal(await sum.inputValue(), "");
  await page.click(".gift-edit .btn.yolk");
  await page.waitForFunction(() => window.__qw.callsOf("fans.edit_gift").length === 2);
  assert.deepEqual((await page.calls("fans.edit_gift"))[1], { id: "f1", day: "2026-05-10", gift: "小心心", n: 4, yuan: null });

  // The delete button arms for 4 s; a second click within them deletes.
  const del = page.locator(".drawer .btn.del").first();
  await del.click();
  assert.equal(await del.textContent(), "确定删？");
  await page.clock.runFor(4000);
  assert.equal(await del.textContent(), "删");
  await del.click();
  await page.clock.runFor(1000);
  await del.click();
  await page.waitForFunction(() => window.__qw.callsOf("fans.del_gift").length === 1);
  assert.deepEqual(await page.calls("fans.del_gift"), [{ id: "f1", day: "2026-05-10", gift: "小心心" }]);
  await page.context().close();
});

// A list of `n` douyin fans after f1, with a five-digit count in every segment.
function bigList(n) {
  const rows = [ROWS[0]];
  for (let i = 1; i <= n; i++) {
    rows.push({ ...ROWS[3], id: `g${i}`, call_shown: `客人${i}`, call: `客人${i}`, nick: `nick${i}` });
  }
  return { rows, counts: { all: 54321, S: 10987, A: 23456, B: 34567, C: 45678, warning: 56789, lost: 99999 } };
}

test("fans: a long list draws the rows in view, keeps the reply order, and a row far down opens its drawer", async () => {
  // Four hundred fans in an order of the reply's own (neither by name nor by id).
  const rows = Array.from({ length: 400 }, (_, i) => {
    const k = (i * 7919) % 400;
    return { ...ROWS[i % 4], id: `h${k}`, call_shown: `客人${k}`, call: `客人${k}`, nick: `nick${k}` };
  });
  const page = await fakePage(env.browser, env.server.url, {
    routes: { "call:fans.list": { data: { rows, counts: LIST.counts } }, "call:fans.get": { data: FAN_DETAIL } },
  });
  await openStart(page, "#fans");
  await page.waitForSelector(".people .row");
  const drawn = await page.evaluate(() => {
    const people = document.querySelector(".fans .people");
    const row = people.querySelector(".row");
    return { rows: people.querySelectorAll(".row").length, height: people.clientHeight, rowHeight: row.offsetHeight };
  });
  assert.ok(drawn.rows < 40, JSON.stringify(drawn));
  // The list stands at its whole height, so the scroll bar covers every fan.
  assert.equal(drawn.height, 400 * drawn.rowHeight);

  const { names, ordered } = await scanFans(page);
  assert.deepEqual(names, rows.map((r) => r.call_shown));
  assert.equal(ordered, true);

  // The row of the 398th fan, scrolled to: the same columns and chips as at the top, and its click.
  const far = rows[397];
  const row = await fanRowNamed(page, far.call_shown);
  assert.equal(await row.getAttribute("aria-posinset"), "398");
  assert.deepEqual(await row.evaluate((r) => [r.querySelector(".nick").textContent, [...r.querySelectorAll(".chip")].map((c) => c.textContent), r.children.length]), [
    `${far.nick} · 快手`,
    ["熟客", "该问候了", "7 天后生日"],
    6,
  ]);
  await row.click();
  await page.waitForSelector(".drawer.on");
  assert.deepEqual(await page.calls("fans.get"), [{ id: far.id }]);
  await page.context().close();
});

test("fans: the frame's loading state stands in for the list until it comes", async () => {
  const page = await fakePage(env.browser, env.server.url, { routes: { "call:fans.list": { hang: true } } });
  await page.goto(`${page.base}/index.html#fans`);
  await page.waitForSelector(".fans .fan-list .skeleton");
  assert.equal(await page.locator(".fans .fan-list .skeleton").count(), 2);
  assert.equal(await page.$(".fans .people"), null);
  // The head and the search are there at once.
  assert.ok(await page.isVisible(".fans .toolbar .search input"));
  await page.context().close();
});

test("fans: the toolbar keeps one line at 1320 px with five-digit counts", async () => {
  const page = await fakePage(env.browser, env.server.url, { routes: { "call:fans.list": { data: bigList(3) } } });
  await openStart(page, "#fans");
  await page.waitForSelector(".seg:text('很久没来99999')");
  await page.evaluate(() => document.fonts.ready);
  const got = await page.$eval(".toolbar", (bar) => {
    const r = bar.getBoundingClientRect();
    const kids = [...bar.children].map((e) => e.getBoundingClientRect());
    return { height: r.height, tallest: Math.max(...kids.map((k) => k.height)), right: r.right, last: kids.at(-1).right };
  });
  assert.ok(got.height <= got.tallest + 0.5, JSON.stringify(got));
  // The order choice stays on the right, after the spacer.
  assert.equal(Math.round(got.last), Math.round(got.right));
  await page.context().close();
});

test("fans: the drawer's merge menu stays inside the drawer's body and scrolls to its last entry", async () => {
  const page = await fakePage(env.browser, env.server.url, {
    routes: { "call:fans.list": { data: bigList(60) }, "call:fans.get": { data: FAN_DETAIL } },
  });
  await openStart(page);
  await page.evaluate(async () => (await import("/js/pages/fans.js")).openFan("f1"));
  await page.waitForSelector(".drawer.on");
  await page.click(".drawer-foot .btn:has-text('和另一个人合并')");
  await page.waitForSelector(".pop .pop-item");
  const got = await page.evaluate(() => {
    const box = (s) => document.querySelector(s).getBoundingClientRect();
    const pop = document.querySelector(".pop");
    const items = pop.querySelector(".pop-items");
    // Where it sits, without the pop-in movement.
    const top = parseFloat(pop.style.top);
    return {
      top,
      bottom: top + pop.offsetHeight,
      head: box(".drawer-head").bottom,
      foot: box(".drawer-foot").top,
      scrolls: items.scrollHeight > items.clientHeight,
      n: items.children.length,
    };
  });
  assert.ok(got.top >= got.head && got.bottom <= got.foot, JSON.stringify(got));
  assert.equal(got.scrolls, true);
  assert.equal(got.n, 40);
  // The last entry is reached by scrolling the menu, and chosen.
  const last = page.locator(".pop .pop-item").last();
  assert.equal(await last.textContent(), "客人40（nick40）");
  await last.scrollIntoViewIfNeeded();
  await last.click();
  await page.waitForSelector(".dialog");
  assert.match(await page.textContent(".dialog p"), /^「客人40」的送礼和记录并进「陈哥」/);
  await page.context().close();
});

test("fans: the stage chip in the drawer's head stands out from the head like the other chips", async () => {
  const page = await fakePage(env.browser, env.server.url, { routes: { "call:fans.get": { data: FAN_DETAIL } } });
  await openStart(page);
  await page.evaluate(async () => (await import("/js/pages/fans.js")).openFan("f1"));
  await page.waitForSelector(".drawer.on");
  const got = await page.evaluate(() => {
    const look = (e) => {
      const s = getComputedStyle(e);
      return { fill: s.backgroundColor, height: s.height, radius: s.borderRadius, font: s.fontSize };
    };
    const chips = [...document.querySelectorAll(".drawer-head .chip")];
    return {
      head: getComputedStyle(document.querySelector(".drawer-head")).backgroundColor,
      chips: chips.map((c) => ({ text: c.textContent, ...look(c) })),
    };
  });
  assert.deepEqual(got.chips.map((c) => c.text), ["面熟", "混熟了", "该问候了"]);
  for (const c of got.chips) {
    assert.notEqual(c.fill, got.head, `${c.text} has the head's fill`);
    assert.deepEqual([c.height, c.radius, c.font], [got.chips[0].height, got.chips[0].radius, got.chips[0].font]);
  }
  await page.context().close();
});

// ---------------------------------------------------------------------------------------------------------
// People seen and sessions

test("seen: rows, the visit chip, dismissing and filing", async () => {
  const page = await fakePage(env.browser, env.server.url, {
    clock: true,
    routes: {
      "call:seen.list": {
        data: {
          rows: [
            { sid: 3, nick: "zoe", platform: "douyin", sessions: 3, auto_yuan: 0, first_seen: "2026-05-01", last_seen: "2026-05-18" },
            { sid: 5, nick: "路人乙", platform: "kuaishou", sessions: 2, auto_yuan: 0, first_seen: null, last_seen: null },
          ],
        },
      },
      "call:seen.dismiss": { seq: [{ reject: "没有这个人" }, { data: { ok: true } }] },
      "call:seen.file": { data: FAN_DETAIL },
      "call:fans.get": { data: FAN_DETAIL },
    },
  });
  await openStart(page, "#seen");
  await page.waitForSelector(".seen-list .row");
  const rows = await page.$$eval(".seen-list .row", (els) =>
    els.map((r) => [r.querySelector(".seal").textContent, r.querySelector(".nick").textContent, r.querySelector(".chip").className, r.querySelector(".chip").textContent, r.querySelector(".fig .v").textContent]),
  );
  assert.deepEqual(rows, [
    ["Z", "抖音", "chip warn", "来过 3 天", "2 天前"],
    ["路", "快手", "chip", "来过 2 天", "没来过"],
  ]);
  await page.click(".seen-list .row >> nth=0 >> text=不用记");
  await page.waitForSelector(".toast.err");
  assert.equal(await page.locator(".seen-list .row").count(), 2);
  await page.click(".seen-list .row >> nth=0 >> text=不用记");
  await page.waitForFunction(() => [...document.querySelectorAll(".toast")].some((t) => t.textContent === "好，不提醒他了"));
  await page.clock.runFor(300);
  assert.equal(await page.locator(".seen-list .row").count(), 1);
  await page.click(".seen-list .row >> text=记下来");
  await page.waitForSelector(".drawer");
  assert.deepEqual(await page.calls("seen.file"), [{ sid: 5 }]);
  assert.ok((await toastTexts(page)).includes("记下来了，补一下称呼吧"));
  assert.equal(await page.textContent(".empty h3"), "暂时没有新面孔");
  await page.context().close();
});

test("seen: a long list draws the rows in view; scrolling reaches the last; dismissing and filing move only what follows", async () => {
  const rows = Array.from({ length: 3000 }, (_, i) => ({
    sid: i + 1,
    nick: `路人${i + 1}`,
    platform: i % 2 ? "kuaishou" : "douyin",
    sessions: 1 + (i % 5),
    last_seen: "2026-05-18",
  }));
  const page = await fakePage(env.browser, env.server.url, {
    routes: {
      "call:seen.list": { data: { rows } },
      "call:seen.dismiss": { data: { ok: true } },
      "call:seen.file": { data: FAN_DETAIL },
      "call:fans.get": { data: FAN_DETAIL },
    },
  });
  await openStart(page, "#seen");
  await page.waitForSelector(".seen-list .row");
  const list = () =>
    page.evaluate(() => {
      const people = document.querySelector(".seen .people");
      const drawn = [...people.querySelectorAll(".row")];
      return {
        drawn: drawn.length,
        height: people.clientHeight,
        rowHeight: drawn[0].offsetHeight,
        size: Number(drawn[0].getAttribute("aria-setsize")),
        // Each drawn row: its place, its name and whether it stands where its place says.
        rows: drawn.map((r) => [Number(r.getAttribute("aria-posinset")), r.querySelector(".name").textContent, r.offsetTop === (Number(r.getAttribute("aria-posinset")) - 1) * r.offsetHeight]),
      };
    });
  let now = await list();
  assert.ok(now.drawn < 40, `${now.drawn} rows drawn`);
  assert.equal(now.size, 3000);
  assert.equal(now.height, 3000 * now.rowHeight);
  // The same columns and texts as the rows of a short list.
  assert.deepEqual(
    await page.$eval(".seen-list .row", (r) => [r.querySelector(".seal").textContent, r.querySelector(".nick").textContent, r.querySelector(".chip").textContent, r.querySelector(".fig .v").textContent, r.children.length]),
    ["路", "抖音", "来过 1 天", "2 天前", 5],
  );

  // A dismissed row leaves; the next one takes its place and the list is one shorter.
  await page.locator(".seen-list .row", { hasText: "路人2" }).first().locator("text=不用记").click();
  await page.waitForFunction(() => !document.querySelector(".seen-list .row:not(.leaving) .name[title='路人2']") && document.querySelector(".seen-list .row[aria-setsize='2999']"));
  assert.deepEqual(await page.calls("seen.dismiss"), [{ sid: 2 }]);
  now = await list();
  assert.deepEqual(now.rows.slice(0, 3), [[1, "路人1", true], [2, "路人3", true], [3, "路人4", true]]);
  assert.equal(now.height, 2999 * now.rowHeight);

  // From the keyboard: the focus goes on to the person who takes the place.
  await page.locator(".seen-list .row", { hasText: "路人1" }).first().locator("text=不用记").focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector(".seen-list .row[aria-setsize='2998']"));
  assert.deepEqual(
    await page.evaluate(() => [document.activeElement?.textContent, document.activeElement?.closest(".row")?.querySelector(".name").textContent]),
    ["不用记", "路人3"],
  );

  // Scrolled to the end: the last person is there, in the last place.
  await page.evaluate(() => document.getElementById("main").scrollTo({ top: 1e9, behavior: "instant" }));
  await page.waitForFunction(() => [...document.querySelectorAll(".seen-list .name")].some((n) => n.textContent === "路人3000"));
  now = await list();
  assert.deepEqual(now.rows.at(-1), [2998, "路人3000", true]);
  assert.ok(now.drawn < 40, `${now.drawn} rows drawn at the end`);
  assert.ok(now.rows.every(([, , placed], i) => placed && (i === 0 || now.rows[i - 1][0] + 1 === now.rows[i][0])), JSON.stringify(now.rows));

  // Filing the last one opens its drawer and takes its row out at once.
  await page.locator(".seen-list .row", { hasText: "路人3000" }).locator("text=记下来").click();
  await page.waitForSelector(".drawer.on");
  assert.deepEqual(await page.calls("seen.file"), [{ sid: 3000 }]);
  now = await list();
  assert.equal(now.size, 2997);
  assert.ok(!now.rows.some(([, name]) => name === "路人3000"));
  assert.equal(now.rows.at(-1)[0], 2997);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("seen: the head and the loading state stand until the list comes", async () => {
  const page = await fakePage(env.browser, env.server.url, { routes: { "call:seen.list": { hang: true } } });
  await page.goto(`${page.base}/index.html#seen`);
  await page.waitForSelector(".seen .skeleton");
  assert.equal(await page.textContent(".seen .head .title"), "新面孔");
  assert.equal(await page.$(".seen .people"), null);
  await page.context().close();
});

const SESSION = {
  session: { seq: 4, platform: "douyin", start: Date.UTC(2026, 4, 19, 23, 30) / 1000, end: Date.UTC(2026, 4, 20, 1, 5) / 1000 },
  diag: {
    minutes: 95,
    metrics: {
      entries: { value: 480, source: "软件估算" },
      acu: { value: null, source: "" },
      avg_stay: { value: null, source: "" },
      interact_rate: { value: 18.5, source: "软件估算" },
      pay_rate: { value: 2.1, source: "软件估算" },
      follow_rate: { value: 3, source: "主播填" },
      yuan: { value: 1234.5, source: "软件估算" },
    },
    chat_people: 40,
    givers: 2,
    top_givers: [{ nick: "陈哥哥", yuan: 1000 }, { nick: "小美", yuan: 234.5 }],
    curve: [[0, 3, 0], [10, 6, 5]],
  },
};

test("sessions: the list in Shanghai time whatever the computer's zone", async () => {
  const page = await fakePage(env.browser, env.server.url, {
    timezoneId: "America/New_York",
    routes: {
      "call:sessions.list": {
        data: { rows: [{ seq: 4, platform: "douyin", start: SESSION.session.start, end: SESSION.session.end, minutes: 95, yuan: 1234.5, entries: null, chat_people: 40, givers: 2 }] },
      },
      "call:sessions.get": { data: SESSION },
    },
  });
  await openStart(page, "#sessions");
  await page.waitForSelector(".session-card");
  assert.equal(await page.textContent(".session-card .s-day"), "5月20日 周三");
  assert.equal(await page.textContent(".session-card .s-line"), "07:30 开播 · 1.6 小时 · 抖音");
  assert.deepEqual(await page.$$eval(".session-card .fig", (els) => els.map((e) => e.textContent)), ["—场观", "40说过话", "1,235心意（元）"]);
  await page.click(".session-card");
  await page.waitForSelector(".session .cells");
  assert.deepEqual(await page.calls("sessions.get"), [{ seq: 4 }]);
  assert.equal(await page.textContent(".session .title"), "5月20日 这一场");
  assert.equal(await page.textContent(".session .sub"), "07:30 开播，播了 95 分钟 · 抖音");
  await page.click(".session .btn:text('回到所有场次')");
  await page.waitForSelector(".session-card");
  assert.equal(await page.evaluate(() => location.hash), "#sessions");
  await page.context().close();
});

test("sessions: one session's figures, curve and givers; a figure entered and cleared", async () => {
  const page = await fakePage(env.browser, env.server.url, {
    routes: {
      "call:sessions.get": { data: SESSION },
      "call:sessions.manual": { data: SESSION },
    },
  });
  await openStart(page);
  await page.evaluate(async () => (await import("/js/app.js")).go("sessions", { seq: 4 }));
  await page.waitForSelector(".session .cells");
  const cells = await page.$$eval(".cell", (els) =>
    els.map((c) => [c.dataset.key, c.querySelector(".v").textContent, c.querySelector(".badge")?.className ?? "", c.querySelector("input").value, c.querySelector("input").placeholder]),
  );
  assert.deepEqual(cells, [
    ["entries", "480 人次", "badge estimate", "", "从平台后台抄"],
    ["acu", "—", "", "", "从平台后台抄"],
    ["avg_stay", "—", "", "", "从平台后台抄"],
    ["interact_rate", "18.5 %", "badge estimate", "", "从平台后台抄"],
    ["pay_rate", "2.1 %", "badge estimate", "", "从平台后台抄"],
    ["follow_rate", "3 %", "badge manual", "3", "改一下"],
    ["yuan", "1,235 元", "badge estimate", "", "从平台后台抄"],
  ]);
  // The curve: chats as a line, yuan as bars standing on the base line at 134.
  assert.equal(await page.getAttribute(".curve .chats", "d"), "M0.0 72.0 L1000.0 12.0");
  assert.deepEqual(
    await page.$$eval(".curve rect", (els) => els.map((r) => ["x", "y", "width", "height"].map((a) => r.getAttribute(a)))),
    [["998.0", "84.0", "4", "50.0"]],
  );
  assert.equal(await page.textContent(".curve-foot"), "开播95 分钟");
  assert.deepEqual(await page.$$eval(".giver", (els) => els.map((e) => e.textContent)), ["1. 陈哥哥1,000 元", "2. 小美235 元"]);

  // Typing alone sends nothing; leaving the field does.
  await page.fill(".cell[data-key='pay_rate'] input", "12");
  assert.deepEqual(await page.calls("sessions.manual"), []);
  await page.locator(".cell[data-key='pay_rate'] input").blur();
  await page.waitForFunction(() => window.__qw.callsOf("sessions.manual").length === 1);
  assert.deepEqual(await page.calls("sessions.manual"), [{ seq: 4, values: { pay_rate: "12" } }]);
  await page.waitForSelector(".toast");
  assert.deepEqual(await toastTexts(page), ["记下了"]);
  await page.fill(".cell[data-key='follow_rate'] input", "");
  await page.locator(".cell[data-key='follow_rate'] input").blur();
  await page.waitForFunction(() => window.__qw.callsOf("sessions.manual").length === 2);
  assert.deepEqual((await page.calls("sessions.manual"))[1], { seq: 4, values: { follow_rate: "" } });
  await page.waitForFunction(() => [...document.querySelectorAll(".toast")].some((t) => t.textContent === "清掉了，用回软件估算"));
  await page.context().close();
});

test("sessions: curves without money draw no bars; a single point sits at the left edge", async () => {
  const page = await fakePage(env.browser, env.server.url);
  await openStart(page);
  const got = await page.evaluate(async () => {
    const { curveMarkup } = await import("/js/pages/sessions.js");
    const parse = (m) => new DOMParser().parseFromString(m, "image/svg+xml");
    const a = parse(curveMarkup([[0, 2, 0], [5, 4, 0], [9, 1, 0]]));
    const b = parse(curveMarkup([[0, 1, 0]]));
    const c = parse(curveMarkup([[0, "x", null], [Infinity, 2, -3]]));
    return [a.querySelectorAll("rect").length, b.querySelector(".chats").getAttribute("d"), c.querySelector(".chats").getAttribute("d")];
  });
  assert.deepEqual(got, [0, "M0.0 12.0", "M0.0 132.0 L0.0 12.0"]);
  await page.context().close();
});

test("money: the one shared formatter writes what a formatter made at each call writes", async () => {
  const page = await fakePage(env.browser, env.server.url);
  await openStart(page);
  const pairs = await page.evaluate(async () => {
    const { money } = await import("/js/ui.js");
    const values = [0, -0, 0.04, 9.96, 10, 10.5, 999.5, 1234, 9999.4, -3, -1234.6, "42", "x", null, undefined, Infinity, NaN];
    return values.map((v) => {
      const n = Number(v);
      const plain =
        v === null || v === undefined || !Number.isFinite(n) || n >= 10000 || (n > 0 && n < 10)
          ? null
          : (Math.round(n) || 0).toLocaleString("zh-CN", { maximumFractionDigits: 0 });
      return [String(v), money(v), plain];
    });
  });
  for (const [v, got, plain] of pairs) if (plain !== null) assert.equal(got, plain, v);
  assert.equal(pairs.find(([v]) => v === "1234")[1], "1,234");
  await page.close();
});
