// The page frame, the command bridge and the shared widgets, in Chromium against a fake page-API global.

import { test } from "node:test";
import assert from "node:assert/strict";
import { serveUi, useBrowser, fakePage, openStart, toastTexts, DEFAULT_INFO } from "./lib/harness.mjs";
import { FORMAT_CASES as cases, formatted } from "./lib/cases.mjs";

const apiCalls = [];

const env = useBrowser(() =>
  serveUi({
    onCall: async (body) => {
      apiCalls.push(body);
      if (body.cmd === "app.info") return { ok: true, data: DEFAULT_INFO };
      if (body.cmd === "fans.get") return { ok: false, error: "缺参数 id" };
      return { ok: true, data: { echo: body.args } };
    },
  }),
);

const ONLINE = { data: { ...DEFAULT_INFO, online: true } };

test("formatters give the values of their tables", async () => {
  const page = await fakePage(env.browser, env.server.url);
  await openStart(page);
  const [got, want] = await formatted(page);
  assert.deepEqual(got, want);
  const names = await page.evaluate(async () => {
    const ui = await import("/js/ui.js");
    return {
      tier: ui.TIER,
      plat: ["douyin", "kuaishou", "bili", "shipinhao", "xiaohongshu", "unknown", "weibo"].map(ui.platName),
      seal: ui.seal(undefined, "陈哥").className,
      sealLg: ui.seal("S", "amy", "lg").outerHTML,
    };
  });
  assert.deepEqual(names.tier, { S: "铁杆", A: "熟客", B: "面熟", C: "新来" });
  assert.deepEqual(names.plat, ["抖音", "快手", "B站", "视频号", "小红书", "未知", "weibo"]);
  assert.equal(names.seal, "seal C");
  assert.equal(names.sealLg, '<span class="seal S lg">A</span>');
  await page.context().close();
});

test("the start page shows the rail in order and draws today", async () => {
  const page = await fakePage(env.browser, env.server.url);
  await openStart(page);
  const rail = await page.$$eval(".rail .nav", (els) =>
    els.map((e) => [e.dataset.page || e.dataset.action, e.textContent.trim(), e.title || ""]),
  );
  assert.deepEqual(rail, [
    ["today", "今天", ""],
    ["fans", "粉丝", ""],
    ["seen", "新面孔", ""],
    ["sessions", "直播", ""],
    ["advice", "建议", ""],
    ["feedback", "反馈", "遇到问题、想提意见，点这里告诉我们"],
    ["settings", "设置", ""],
  ]);
  assert.equal(await page.title(), "青梧记");
  assert.equal(await page.$eval(".brand", (e) => e.title), "青梧记");
  assert.equal(await page.$eval("#main", (e) => e.dataset.drawn), "today");
  assert.deepEqual(await page.$$eval(".nav.on", (els) => els.map((e) => e.dataset.page)), ["today"]);
  assert.equal(await page.evaluate(() => location.hash), "#today");
  // Start-up asked app.info, the update check, the live status and the first peek (with after 0).
  const commands = await page.evaluate(() => window.__qw.calls.map((c) => (c.command === "call" ? c.args.cmd : c.command)));
  for (const c of ["app.info", "check_update", "danmu.status", "danmu.peek"]) assert.ok(commands.includes(c), c);
  assert.deepEqual(await page.calls("danmu.peek"), [{ after: 0 }]);
  // Offline: no server refresh.
  assert.ok(!commands.includes("cloud.refresh"));

  await page.click('.nav[data-page="fans"]');
  await page.waitForFunction(() => location.hash === "#fans");
  assert.equal(await page.$eval("#main", (e) => e.dataset.drawn), "fans");
  assert.deepEqual(await page.$$eval(".nav.on", (els) => els.map((e) => e.dataset.page)), ["fans"]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("an unknown fragment draws today, marks no button and keeps the fragment", async () => {
  const page = await fakePage(env.browser, env.server.url);
  await openStart(page, "#xyz");
  assert.equal(await page.$eval("#main", (e) => e.dataset.drawn), "today");
  assert.equal(await page.$$eval(".nav.on", (els) => els.length), 0);
  assert.equal(await page.evaluate(() => location.hash), "#xyz");
  await page.context().close();
});

test("start-up failures and the update notice", async (t) => {
  await t.test("app.info failing shows the start-up toast and still draws today", async () => {
    const page = await fakePage(env.browser, env.server.url, { routes: { "call:app.info": { reject: "数据库被占用" } } });
    await openStart(page);
    await page.waitForFunction(() => document.querySelectorAll(".toast.err").length === 2);
    // The today page needs app.info too, and says so in its own toast.
    assert.deepEqual(await toastTexts(page, ".toast.err"), ["连不上本机数据：数据库被占用", "数据库被占用"]);
    assert.equal(await page.$eval("#main", (e) => e.dataset.drawn), "today");
    await page.context().close();
  });
  await t.test("an offered update is announced; none is silent", async () => {
    const page = await fakePage(env.browser, env.server.url, {
      routes: { check_update: { data: { version: "0.2.0", notes: null, current: "0.1.4" } } },
    });
    await openStart(page);
    await page.waitForSelector(".toast");
    assert.deepEqual(await toastTexts(page), ["有新版本 0.2.0，在「设置 → 关于」里点更新"]);
    await page.context().close();
    const quiet = await fakePage(env.browser, env.server.url, { routes: { check_update: { reject: "检查更新失败：超时" } } });
    await openStart(quiet);
    await quiet.waitForFunction(() => window.__qw.calls.some((c) => c.command === "check_update"));
    assert.deepEqual(await toastTexts(quiet), []);
    await quiet.context().close();
  });
});

test("a failed call shows its text as an error toast, gone after 4.6 s", async () => {
  const page = await fakePage(env.browser, env.server.url, {
    clock: true,
    routes: { "call:feedback.send": { reject: "缺参数 id" } },
  });
  await openStart(page);
  await page.click('.nav[data-action="feedback"]');
  await page.waitForSelector(".dialog.feedback");
  assert.match(await page.textContent(".dialog.feedback"), /你现在在「今天」页/);
  await page.fill(".dialog.feedback textarea", "收不到弹幕");
  // The page's clock is held before the call, so that a slow machine's real time cannot run past the fade
  // before it is looked at. Holding it needs a time ahead of the page's own, which a busy machine may pass
  // before the hold arrives: then ask again further ahead.
  for (let ahead = 200; ; ahead *= 2) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + ahead);
      break;
    } catch (e) {
      if (ahead > 20_000 || !/past/.test(String(e))) throw e;
    }
  }
  await page.click(".dialog.feedback .btn.yolk");
  await page.waitForSelector(".toast.err");
  assert.deepEqual(await toastTexts(page, ".toast.err"), ["缺参数 id"]);
  assert.deepEqual(await page.calls("feedback.send"), [{ text: "收不到弹幕", contact: "", page: "今天", image: "" }]);
  // The dialog stays open with its button restored.
  assert.equal(await page.textContent(".dialog.feedback .btn.yolk"), "发送");
  await page.clock.runFor(4300);
  assert.ok(await page.$eval(".toast.err", (e) => e.classList.contains("fade")));
  await page.clock.runFor(400);
  assert.equal(await page.$$eval(".toast", (els) => els.length), 0);
  await page.context().close();
});

test("a failed page drawing shows the error toast and keeps the rail usable", async () => {
  const page = await fakePage(env.browser, env.server.url);
  await openStart(page);
  await page.evaluate(async () => {
    const app = await import("/js/app.js");
    app.PAGES.broken = {
      render: async () => {
        throw "缺参数 id";
      },
    };
    app.PAGES.thrown = {
      render: () => {
        throw new Error("画不出来");
      },
    };
    await app.go("broken");
    await app.go("thrown");
  });
  assert.deepEqual(await toastTexts(page, ".toast.err"), ["缺参数 id", "画不出来"]);
  await page.click('.nav[data-page="seen"]');
  await page.waitForFunction(() => document.querySelector("#main").dataset.drawn === "seen");
  await page.context().close();
});

test("the phone tick", async (t) => {
  await t.test("counts become one toast; the page is drawn again", async () => {
    const page = await fakePage(env.browser, env.server.url, {
      clock: true,
      routes: {
        "call:app.info": ONLINE,
        "call:cloud.refresh": { data: { sync: { ok: true } } },
        "call:cloud.sync": { data: { ok: true, actions: 3, phone: { new: 2, edit: 0, contact: 1, today: 0 }, advice: 0 } },
        "call:advice.list": { data: { items: [], joined: false, consent: false } },
      },
    });
    await openStart(page);
    await page.evaluate(() => document.querySelector("#main").append(Object.assign(document.createElement("i"), { id: "mark" })));
    await page.clock.runFor(60_000);
    await page.waitForSelector(".toast");
    assert.deepEqual(await toastTexts(page), ["手机上新记 2 位粉丝、记了 1 次联系，已同步过来"]);
    await page.waitForFunction(() => !document.getElementById("mark"));
    await page.context().close();
  });
  await t.test("all counts zero: no toast and no redraw", async () => {
    const page = await fakePage(env.browser, env.server.url, {
      clock: true,
      routes: {
        "call:app.info": ONLINE,
        "call:cloud.refresh": { data: {} },
        "call:cloud.sync": { data: { ok: true, actions: 0, phone: { new: 0, edit: 0, contact: 0, today: 0 } } },
        "call:advice.list": { data: { items: [] } },
      },
    });
    await openStart(page);
    await page.evaluate(() => document.querySelector("#main").append(Object.assign(document.createElement("i"), { id: "mark" })));
    await page.clock.runFor(60_000);
    await page.waitForFunction(() => window.__qw.callsOf("cloud.sync").length === 1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual(await toastTexts(page), []);
    assert.ok(await page.$("#mark"));
    await page.context().close();
  });
  await t.test("busy: a toast but no redraw while typing", async () => {
    const page = await fakePage(env.browser, env.server.url, {
      clock: true,
      routes: {
        "call:app.info": ONLINE,
        "call:cloud.refresh": { data: {} },
        "call:cloud.sync": { data: { ok: true, phone: { new: 0, edit: 1, contact: 0, today: 3 } } },
        "call:advice.list": { data: { items: [] } },
      },
    });
    await openStart(page);
    await page.evaluate(() => {
      const i = Object.assign(document.createElement("input"), { id: "mark" });
      document.querySelector("#main").append(i);
      i.focus();
    });
    await page.clock.runFor(60_000);
    await page.waitForSelector(".toast");
    assert.deepEqual(await toastTexts(page), ["手机上改了 1 份档案、做完/放放 3 条作业，已同步过来"]);
    assert.ok(await page.$("#mark"));
    await page.context().close();
  });
  await t.test("offline: neither cloud.sync nor cloud.refresh is invoked", async () => {
    const page = await fakePage(env.browser, env.server.url, { clock: true });
    await openStart(page);
    await page.clock.runFor(31 * 60_000);
    const cmds = await page.evaluate(() => window.__qw.calls.map((c) => c.args?.cmd));
    assert.ok(!cmds.includes("cloud.sync"));
    assert.ok(!cmds.includes("cloud.refresh"));
    await page.context().close();
  });
});

test("the cloud tick redraws today for fresh templates and asks the guild consent once", async () => {
  const page = await fakePage(env.browser, env.server.url, {
    clock: true,
    routes: {
      "call:app.info": ONLINE,
      "call:cloud.refresh": { data: { templates: 12 } },
      "call:advice.list": { data: { items: [], joined: true, guild: "星光公会", consent: false } },
      "call:guild.consent": { data: { ok: true } },
    },
  });
  await page.goto(`${env.server.url}/index.html`);
  await page.waitForSelector(".dialog.consent");
  assert.equal(await page.textContent(".dialog.consent h3"), "给「星光公会」看你的粉丝数据？");
  // The scrim does not close it.
  await page.mouse.click(5, 5);
  assert.ok(await page.$(".dialog.consent"));
  await page.click(".dialog.consent .btn.ghost");
  await page.waitForSelector(".toast");
  assert.deepEqual(await toastTexts(page), ["好，公会看不到你的数据"]);
  assert.deepEqual(await page.calls("guild.consent"), [{ agree: false }]);
  // app.info was asked at start and again after the refresh.
  assert.ok((await page.calls("app.info")).length >= 2);
  // The next refresh does not ask again.
  await page.clock.runFor(30 * 60_000);
  await page.waitForFunction(() => window.__qw.callsOf("cloud.refresh").length === 2);
  assert.equal(await page.$$eval(".dialog.consent", (els) => els.length), 0);
  await page.context().close();
});

test("a missing consent flag never opens the question", async () => {
  const page = await fakePage(env.browser, env.server.url, {
    routes: {
      "call:app.info": ONLINE,
      "call:cloud.refresh": { data: {} },
      "call:advice.list": { data: { items: [], joined: true, guild: "星光公会" } },
    },
  });
  await openStart(page);
  await page.waitForFunction(() => window.__qw.callsOf("advice.list").length === 1);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await page.$$eval(".dialog", (els) => els.length), 0);
  await page.context().close();
});

test("the 云雀台 tick: notices, the room question, the polling", async (t) => {
  await t.test("notices before the window opened are skipped; later ones are shown once", async () => {
    const page = await fakePage(env.browser, env.server.url, {
      clock: true,
      routes: {
        "call:danmu.peek": {
          seq: [
            { data: { running: false, notices: [{ id: 5, text: "甲", at: 1 }], last_notice: 5, ask: null } },
            { data: { running: false, notices: [{ id: 6, text: "乙", at: 2 }, { id: 7, text: "丙", at: 3 }], last_notice: 7, ask: null } },
            { data: { running: false, notices: [], last_notice: 7, ask: null } },
          ],
        },
      },
    });
    await openStart(page);
    await page.waitForFunction(() => window.__qw.callsOf("danmu.peek").length === 1);
    assert.deepEqual(await toastTexts(page), []);
    await page.clock.runFor(3000);
    await page.waitForSelector(".toast");
    assert.deepEqual(await toastTexts(page), ["乙", "丙"]);
    await page.clock.runFor(3000);
    assert.deepEqual((await page.calls("danmu.peek")).slice(0, 3), [{ after: 0 }, { after: 5 }, { after: 7 }]);
    await page.context().close();
  });
  await t.test("a question dismissed on the scrim sends nothing and comes back", async () => {
    const ask = { kind: "is_own_room", platform: "douyin", room_url: "https://live.example/123", room_key: "douyin:123", have_room: true };
    const page = await fakePage(env.browser, env.server.url, {
      clock: true,
      routes: {
        "call:danmu.peek": { data: { running: false, notices: [], last_notice: 0, ask } },
        "call:danmu.answer": { data: { ok: true } },
      },
    });
    await openStart(page);
    await page.waitForSelector(".modal .dialog");
    assert.equal(await page.textContent(".dialog h3"), "云雀台正在收一个直播间");
    const body = await page.textContent(".dialog p");
    assert.equal(
      body,
      "抖音 https://live.example/123\n\n这是你自己的直播间吗？是的话青梧直接跟着记，不用再开一个浏览器；不是的话（比如在看别人的直播学习）青梧不会把那里的人记进你的档案。\n\n（和你设置里填的直播间不一样，选「是」会改成这个。）",
    );
    assert.deepEqual(await page.$$eval(".dialog .actions .btn", (els) => els.map((e) => [e.textContent, e.className])), [
      ["不是", "btn ghost"],
      ["是我的，记下来", "btn yolk"],
    ]);
    // While it is open, later ticks do not stack a second box.
    await page.clock.runFor(3000);
    assert.equal(await page.$$eval(".modal", (els) => els.length), 1);
    await page.mouse.click(5, 5);
    assert.equal(await page.$$eval(".modal", (els) => els.length), 0);
    assert.deepEqual(await page.calls("danmu.answer"), []);
    await page.clock.runFor(3000);
    await page.waitForSelector(".modal .dialog");
    const infoBefore = (await page.calls("app.info")).length;
    await page.click(".dialog .btn.yolk");
    await page.waitForFunction((n) => window.__qw.callsOf("app.info").length > n, infoBefore);
    assert.deepEqual(await page.calls("danmu.answer"), [{ yes: true }]);
    await page.context().close();
  });
  await t.test("a running collection starts the status polling, which stops by itself", async () => {
    const page = await fakePage(env.browser, env.server.url, {
      clock: true,
      routes: {
        "call:danmu.status": {
          seq: [
            { data: { status: { running: true } } },
            { data: { status: { running: true } } },
            { data: { status: { running: false } } },
          ],
        },
      },
    });
    const events = [];
    await page.exposeFunction("liveEvent", (d) => events.push(d));
    await page.addInitScript(() => document.addEventListener("qw:live", (e) => window.liveEvent(e.detail)));
    await openStart(page);
    await page.waitForFunction(() => window.__qw.callsOf("danmu.status").length === 1);
    await page.clock.runFor(3000);
    await page.waitForSelector('.nav[data-page="sessions"].live');
    await page.clock.runFor(3000);
    await page.waitForFunction(() => !document.querySelector('.nav[data-page="sessions"].live'));
    await page.clock.runFor(9000);
    assert.equal((await page.calls("danmu.status")).length, 3);
    assert.deepEqual(events.map((e) => e.status.running), [true, false]);
    await page.context().close();
  });
});

// The listeners on the parts of the window that outlast a page: the document, the window and the main area,
// by event type, through the browser's own inspection.
async function lastingListeners(cdp) {
  const out = {};
  for (const [name, expr] of [["document", "document"], ["window", "window"], ["main", "document.getElementById('main')"]]) {
    const { result } = await cdp.send("Runtime.evaluate", { expression: expr, objectGroup: "leave" });
    const { listeners } = await cdp.send("DOMDebugger.getEventListeners", { objectId: result.objectId });
    for (const l of listeners) out[`${name} ${l.type}`] = (out[`${name} ${l.type}`] || 0) + 1;
  }
  await cdp.send("Runtime.releaseObjectGroup", { objectGroup: "leave" });
  return out;
}

test("a page left for another leaves none of its listeners behind, and its rows go", async () => {
  const fans = Array.from({ length: 300 }, (_, i) => ({ id: `f${i}`, call_shown: `客人${i}`, call: `客人${i}`, nick: `n${i}`, platform: "douyin", tier: "B" }));
  const seen = Array.from({ length: 300 }, (_, i) => ({ sid: `s${i}`, nick: `路人${i}`, platform: "douyin", sessions: 2, last_seen: "2026-05-18" }));
  const page = await fakePage(env.browser, env.server.url, {
    routes: {
      "call:fans.list": { data: { rows: fans, counts: { all: 300 } } },
      "call:seen.list": { data: { rows: seen } },
      "call:sessions.list": { data: { rows: [{ seq: 1, start: 1779249600 }] } },
      "call:advice.list": { data: { items: [] } },
    },
  });
  await openStart(page, "#today");
  await page.waitForSelector(".today .today-head");
  const cdp = await page.context().newCDPSession(page);
  const before = await lastingListeners(cdp);
  const cases = [
    ["fans", ".fans .people .row", true],
    ["seen", ".seen .people .row", true],
    ["sessions", ".sessions .session-card", false],
    ["advice", ".page.advice", false],
    ["settings", "#main[data-drawn=settings] .page", false],
    ["today", ".today .today-head", false],
  ];
  for (const [name, ready, windowed] of cases) {
    // Drawn twice: the second drawing finds nothing left of the first.
    for (let k = 0; k < 2; k++) {
      await page.click(`.rail .nav[data-page="${name}"]`);
      await page.waitForFunction((sel) => document.querySelector(sel) !== null, ready);
    }
    const shown = await lastingListeners(cdp);
    if (windowed) {
      assert.equal(shown["main scroll"], (before["main scroll"] ?? 0) + 1, name);
      assert.equal(shown["window resize"], (before["window resize"] ?? 0) + 1, name);
    }
    // A weak hold of a row (or card) and of the page's element: once the page is left, nothing reaches them.
    await page.evaluate((sel) => {
      const row = document.querySelector(sel);
      window.__left = [new WeakRef(row), new WeakRef(row.closest(".page"))];
    }, ready);
    await page.click('.rail .nav[data-page="advice"]');
    await page.waitForSelector("#main[data-drawn=advice] .page.advice");
    if (name === "advice") {
      await page.click('.rail .nav[data-page="today"]');
      await page.waitForSelector(".today .today-head");
    }
    assert.deepEqual(await lastingListeners(cdp), before, `after ${name}`);
    await cdp.send("HeapProfiler.collectGarbage");
    assert.deepEqual(await page.evaluate(() => window.__left.map((w) => w.deref() === undefined)), [true, true], `after ${name}`);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("Escape sends qw:escape", async () => {
  const page = await fakePage(env.browser, env.server.url);
  await openStart(page);
  await page.evaluate(() => {
    window.__esc = 0;
    document.addEventListener("qw:escape", () => window.__esc++);
  });
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => window.__esc), 1);
  await page.context().close();
});

test("program data reaches the page only as text", async () => {
  const page = await fakePage(env.browser, env.server.url);
  await openStart(page);
  const got = await page.evaluate(async () => {
    const ui = await import("/js/ui.js");
    const evil = '<img src=x onerror="window.__pwned=1">';
    const el = ui.h("div", { title: evil, class: "x", hidden: false, "data-n": 0 }, evil, [null, false, ["a", [1]]]);
    document.body.append(el);
    ui.toast(evil, true);
    ui.seal("S", evil);
    return { html: el.innerHTML, title: el.title, hasHidden: el.hasAttribute("hidden"), n: el.dataset.n, toast: document.querySelector(".toast.err").innerHTML };
  });
  assert.equal(got.html, "&lt;img src=x onerror=\"window.__pwned=1\"&gt;a1");
  assert.equal(got.title, '<img src=x onerror="window.__pwned=1">');
  assert.equal(got.hasHidden, false);
  assert.equal(got.n, "0");
  assert.equal(got.toast, "&lt;img src=x onerror=\"window.__pwned=1\"&gt;");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.context().close();
});

test("h, icons and the feather", async () => {
  const page = await fakePage(env.browser, env.server.url);
  await openStart(page);
  const got = await page.evaluate(async () => {
    const ui = await import("/js/ui.js");
    let clicks = 0;
    const b = ui.h("button", { onclick: () => clicks++, disabled: true, style: { color: "red", "--k": "1" } }, "x");
    b.disabled = false;
    b.click();
    const names = ["copy", "spark", "check", "clock", "x", "plus", "search", "cake", "moon", "gift", "wave", "heart",
      "star", "ribbon", "sprout", "lantern", "note", "trash", "merge", "file", "down", "up"];
    return {
      clicks,
      color: b.style.color,
      k: b.style.getPropertyValue("--k"),
      drawn: names.filter((n) => ui.icon(n).childElementCount > 0).length,
      viewBox: ui.icon("copy").getAttribute("viewBox"),
      unknown: ui.icon("nope").childElementCount,
      feather: ui.h("div", { html: ui.FEATHER }).querySelector("svg").getAttribute("viewBox"),
    };
  });
  assert.deepEqual(got, { clicks: 1, color: "red", k: "1", drawn: 22, viewBox: "0 0 24 24", unknown: 0, feather: "0 0 40 40" });
  await page.context().close();
});

test("pop menus and dialogs", async (t) => {
  const page = await fakePage(env.browser, env.server.url);
  await openStart(page);
  await t.test("a pop menu runs its item, stays inside the window and closes on the next click", async () => {
    await page.evaluate(async () => {
      const ui = await import("/js/ui.js");
      const a = ui.h("button", { id: "anchor", style: { position: "fixed", left: "1300px", top: "840px" } }, "x");
      document.body.append(a);
      window.__ran = [];
      ui.popMenu(a, "先放一放", [
        { text: "明天再说", run: () => window.__ran.push(1) },
        { text: "三天后", run: () => window.__ran.push(3) },
      ]);
    });
    const box = await page.$eval(".pop", (e) => {
      // Where it sits, without the pop-in movement.
      const right = parseFloat(e.style.left) + e.offsetWidth;
      const bottom = parseFloat(e.style.top) + e.offsetHeight;
      return { right, bottom, label: e.querySelector(".pop-label").textContent };
    });
    assert.ok(box.right <= 1320 - 10 + 0.5 && box.bottom <= 860 - 10 + 0.5, JSON.stringify(box));
    assert.equal(box.label, "先放一放");
    await page.click(".pop .pop-item >> nth=1");
    assert.deepEqual(await page.evaluate(() => window.__ran), [3]);
    assert.equal(await page.$$eval(".pop", (els) => els.length), 0);
    await page.evaluate(async () => {
      const ui = await import("/js/ui.js");
      ui.popMenu(document.getElementById("anchor"), "", [{ text: "a", run: () => {} }]);
      ui.popMenu(document.getElementById("anchor"), "", [{ text: "b", run: () => {} }]);
    });
    assert.deepEqual(await page.$$eval(".pop", (els) => els.map((e) => e.textContent)), ["b"]);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await page.mouse.click(400, 400);
    assert.equal(await page.$$eval(".pop", (els) => els.length), 0);
  });
  await t.test("confirmBox resolves by its buttons and the scrim", async () => {
    const run = (action) =>
      page.evaluate(async (act) => {
        const ui = await import("/js/ui.js");
        const p = ui.confirmBox("删掉这个人？", "删了找不回来。", "删掉", true);
        const labels = [...document.querySelectorAll(".dialog .btn")].map((b) => [b.textContent, b.className]);
        if (act === "ok") document.querySelector(".dialog .btn.primary").click();
        if (act === "cancel") document.querySelector(".dialog .btn.ghost").click();
        if (act === "scrim") document.querySelector(".modal").click();
        return { v: await p, labels, left: document.querySelectorAll(".modal").length };
      }, action);
    const ok = await run("ok");
    assert.deepEqual(ok, { v: true, labels: [["算了", "btn ghost"], ["删掉", "btn primary"]], left: 0 });
    assert.equal((await run("cancel")).v, false);
    assert.equal((await run("scrim")).v, false);
  });
  await t.test("choiceBox gives the value and the remember box", async () => {
    const got = await page.evaluate(async () => {
      const ui = await import("/js/ui.js");
      const p = ui.choiceBox("云雀台正在收这个直播间", "第一行\n第二行", [
        { text: "我自己收", value: "own" },
        { text: "用云雀台的（推荐）", value: "yqt", cls: "yolk" },
      ], "以后都这样，不用问");
      document.querySelector(".dialog input[type=checkbox]").click();
      document.querySelector(".dialog .btn.yolk").click();
      const first = await p;
      const q = ui.choiceBox("t", "x", [{ text: "a", value: 1 }]);
      const noBox = document.querySelectorAll(".dialog input[type=checkbox]").length;
      document.querySelector(".modal").click();
      return { first, second: await q, noBox };
    });
    assert.deepEqual(got, { first: { value: "yqt", remember: true }, second: { value: null, remember: false }, noBox: 0 });
  });
  await page.context().close();
});

test("toasts stack and leave on their own schedules", async () => {
  const page = await fakePage(env.browser, env.server.url, { clock: true });
  await openStart(page);
  await page.evaluate(async () => {
    const ui = await import("/js/ui.js");
    ui.toast("一");
    ui.toast("二", true);
    ui.toast("三");
    ui.toast("四");
  });
  const tops = await page.$$eval("#toasts .toast", (els) => els.map((e) => e.getBoundingClientRect().top));
  assert.ok(tops[3] > tops[2] && tops[2] > tops[1] && tops[1] > tops[0], String(tops));
  await page.clock.runFor(2700);
  assert.deepEqual(await toastTexts(page), ["二"]);
  await page.clock.runFor(2000);
  assert.deepEqual(await toastTexts(page), []);
  await page.context().close();
});

test("without the page-API global the bridge posts to /api/call", async () => {
  const context = await env.browser.newContext();
  const page = await context.newPage();
  await page.goto(`${env.server.url}/index.html`);
  await page.waitForSelector("#main[data-drawn]");
  apiCalls.length = 0;
  const got = await page.evaluate(async () => {
    const b = await import("/js/bridge.js");
    let failed = null;
    try {
      await b.call("fans.get", {});
    } catch (e) {
      failed = e;
    }
    return {
      inApp: b.inApp,
      ok: await b.call("fans.list", { q: "陈" }),
      failed,
      failedType: typeof failed,
      native: await b.native("check_update"),
    };
  });
  assert.deepEqual(got, { inApp: false, ok: { echo: { q: "陈" } }, failed: "缺参数 id", failedType: "string", native: null });
  assert.deepEqual(apiCalls, [{ cmd: "fans.get", args: {} }, { cmd: "fans.list", args: { q: "陈" } }]);
  await context.close();
});

test("without the page-API global the bridge reads every reply's bytes as the browser's own JSON reading does", async () => {
  const utf8 = (s) => Buffer.from(s, "utf8");
  const big = { ok: true, data: { rows: Array.from({ length: 20000 }, (_, i) => ({ id: `f${i}`, nick: `今天也兔子${i}😀`, tags: ["钓鱼", "é"] })) } };
  // Bodies as the wire may carry them: a byte order mark, broken and cut UTF-8, escaped and lone
  // surrogates, text that is no JSON, nothing at all, a refusal, and one of several MB.
  const BODIES = [
    utf8('{"ok":true,"data":{"call":"陈哥","n":1.5,"none":null,"list":[]}}'),
    Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), utf8('{"ok":true,"data":"带记号"}')]),
    Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf, 0xef, 0xbb, 0xbf]), utf8('{"ok":true,"data":1}')]),
    Buffer.concat([utf8('{"ok":true,"data":"a'), Buffer.from([0xff, 0xfe, 0xc3]), utf8('b"}')]),
    Buffer.concat([utf8('{"ok":true,"data":"'), Buffer.from([0xe9, 0x99]), utf8('"}')]),
    utf8('{"ok":true,"data":["\\ud83d\\ude00","\\ud800","😀","\\u0000"]}'),
    Buffer.from([0xff, 0xfe, 0x7b, 0x00, 0x7d, 0x00]),
    utf8("<html>不是</html>"),
    Buffer.alloc(0),
    utf8('{"ok":false,"error":"出错了"}'),
    utf8('{"ok":true}'),
    utf8(JSON.stringify(big)),
  ];
  const context = await env.browser.newContext();
  const page = await context.newPage();
  await page.goto(`${env.server.url}/index.html`);
  await page.waitForSelector("#main[data-drawn]");
  await page.route("**/api/call", (route) => {
    const k = Number(/^case\.(\d+)$/.exec(route.request().postDataJSON().cmd)?.[1]);
    return route.fulfill({ status: 200, contentType: "application/json; charset=utf-8", body: BODIES[k] });
  });
  const got = await page.evaluate(async (n) => {
    const b = await import("/js/bridge.js");
    const out = [];
    for (let k = 0; k < n; k++) {
      const cmd = `case.${k}`;
      let bridge;
      try {
        bridge = { data: await b.call(cmd, {}) };
      } catch (e) {
        bridge = { rejected: e };
      }
      // The browser's own reading of the same bytes, and the envelope as the bridge defines it.
      let plain;
      try {
        const reply = await (await fetch("/api/call", { method: "POST", body: JSON.stringify({ cmd }) })).json();
        plain = reply.ok === false ? { rejected: reply.error } : { data: reply.data ?? null };
      } catch {
        plain = { rejected: "读不懂本机回的东西（200）" };
      }
      out.push({ k, same: JSON.stringify(bridge) === JSON.stringify(plain), bridge: JSON.stringify(bridge).slice(0, 80) });
    }
    return out;
  }, BODIES.length);
  for (const g of got) assert.ok(g.same, JSON.stringify(g));
  // The cases do reach both outcomes.
  assert.deepEqual(
    got.map((g) => g.bridge.startsWith('{"rejected"')),
    [false, false, true, false, false, false, true, true, true, true, false, false],
  );
  await context.close();
});

test("inside the program the bridge invokes the host and rejects with plain strings", async () => {
  const page = await fakePage(env.browser, env.server.url, {
    routes: {
      "call:fans.list": { data: { rows: [] } },
      save_file: { data: "/home/me/导出.json" },
      install_update: { reject: "更新失败：断网" },
    },
  });
  await openStart(page);
  const got = await page.evaluate(async () => {
    const b = await import("/js/bridge.js");
    const caught = async (p) => {
      try {
        await p;
        return null;
      } catch (e) {
        return [typeof e, e];
      }
    };
    return {
      inApp: b.inApp,
      list: await b.call("fans.list"),
      saved: await b.saveFile("导出.json", "{}"),
      update: await caught(b.native("install_update")),
      unknown: await caught(b.call("nope.x", { a: 1 })),
    };
  });
  assert.deepEqual(got, {
    inApp: true,
    list: { rows: [] },
    saved: "/home/me/导出.json",
    update: ["string", "更新失败：断网"],
    unknown: ["string", "不认识的命令：nope.x"],
  });
  const sent = await page.evaluate(() => window.__qw.calls.filter((c) => ["save_file", "install_update"].includes(c.command) || c.args?.cmd === "fans.list"));
  assert.deepEqual(sent, [
    { command: "call", args: { cmd: "fans.list", args: {} } },
    { command: "save_file", args: { name: "导出.json", text: "{}" } },
    { command: "install_update", args: {} },
  ]);
  await page.context().close();
});
