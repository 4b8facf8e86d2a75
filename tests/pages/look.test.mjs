// The look and the static documents, and the policy the pages run under, in Chromium.

import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { UI, serveUi, useBrowser, fakePage, openStart } from "./lib/harness.mjs";

const env = useBrowser(serveUi);

// The files the program embeds; nothing else may live in ui/.
const ASSETS = [
  "css/app.css",
  "fonts/OFL.txt",
  "fonts/wenkai-sub.woff2",
  "index.html",
  "js/app.js",
  "js/bridge.js",
  "js/consent.js",
  "js/feedback.js",
  "js/live.js",
  "js/pages/advice.js",
  "js/pages/fans.js",
  "js/pages/seen.js",
  "js/pages/sessions.js",
  "js/pages/settings.js",
  "js/pages/today.js",
  "js/state.js",
  "js/ui.js",
  "legal/agreement.html",
  "legal/legal.css",
  "legal/privacy.html",
  "logo.png",
];

test("ui/ holds exactly the embedded files", async () => {
  const files = (await readdir(UI, { recursive: true, withFileTypes: true }))
    .filter((d) => d.isFile())
    .map((d) => path.relative(UI, path.join(d.parentPath ?? d.path, d.name)).split(path.sep).join("/"))
    .sort();
  assert.deepEqual(files, [...ASSETS].sort());
  const png = await readFile(path.join(UI, "logo.png"));
  // A PNG of 128 x 128 with an alpha channel (colour type 6).
  assert.equal(png.subarray(1, 4).toString(), "PNG");
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[25]], [128, 128, 6]);
});

test("the design tokens hold their values", async () => {
  const page = await fakePage(env.browser, env.server.url);
  await openStart(page);
  const got = await page.evaluate(() => {
    const s = getComputedStyle(document.documentElement);
    const v = (n) => s.getPropertyValue(n).trim();
    return { yolk: v("--yolk"), ts: v("--t-s"), paper: v("--paper"), ink: v("--ink"), body: getComputedStyle(document.body).backgroundColor };
  });
  assert.deepEqual(got, { yolk: "#e9a23b", ts: "#b4532c", paper: "#f7f1e6", ink: "#33281f", body: "rgb(247, 241, 230)" });
  const rail = await page.$eval(".rail", (e) => [e.getBoundingClientRect().width, getComputedStyle(e).backgroundColor]);
  assert.deepEqual(rail, [84, "rgb(239, 229, 212)"]);
  const grain = await page.evaluate(() => {
    const s = getComputedStyle(document.body, "::after");
    return [s.position, s.zIndex, s.opacity, s.pointerEvents, s.backgroundImage.startsWith('url("data:image/svg+xml')];
  });
  assert.deepEqual(grain, ["fixed", "100", "0.35", "none", true]);
  await page.context().close();
});

test("the stacking order of the overlays", async () => {
  const page = await fakePage(env.browser, env.server.url);
  await openStart(page);
  const z = await page.evaluate(() => {
    const probe = (cls) => {
      const el = document.createElement("div");
      el.className = cls;
      document.body.append(el);
      const v = getComputedStyle(el).zIndex;
      el.remove();
      return Number(v);
    };
    return ["room-list", "scrim", "drawer", "pop", "modal", "toast-wrap", "feather-fly"].map(probe);
  });
  assert.deepEqual(z, [30, 40, 41, 60, 70, 90, 95]);
  await page.context().close();
});

// A today layout of our own classes: the list of cards and the side column.
async function todayLayout(page) {
  await page.evaluate(() => {
    const main = document.getElementById("main");
    main.innerHTML =
      '<div class="page"><div class="today-grid">' +
      '<div class="tasks"><div class="task A">一</div><div class="task">二</div></div>' +
      '<div class="side"><div class="card">今天来过的</div></div></div></div>';
  });
  return page.evaluate(() => {
    // Layout positions, without the cards' rise-in movement.
    const task = document.querySelector(".tasks");
    const side = document.querySelector(".side");
    return { sideTop: side.offsetTop, sideLeft: side.offsetLeft, taskTop: task.offsetTop, taskLeft: task.offsetLeft };
  });
}

test("below 1040 px the today grid has one column, side column first", async () => {
  const narrow = await fakePage(env.browser, env.server.url, { viewport: { width: 1000, height: 800 } });
  await openStart(narrow);
  const n = await todayLayout(narrow);
  assert.ok(n.sideTop < n.taskTop, JSON.stringify(n));
  await narrow.context().close();
  const wide = await fakePage(env.browser, env.server.url, { viewport: { width: 1320, height: 860 } });
  await openStart(wide);
  const w = await todayLayout(wide);
  assert.ok(w.sideLeft > w.taskLeft && w.sideTop === w.taskTop, JSON.stringify(w));
  await wide.context().close();
});

test("reduced motion turns every animation and transition off", async () => {
  const durations = async (page) =>
    page.evaluate(() => {
      const main = document.getElementById("main");
      main.innerHTML = '<div class="task leaving">x</div>';
      const ui = document.createElement("div");
      ui.className = "toast";
      document.getElementById("toasts").append(ui);
      return [document.querySelector(".task.leaving"), ui].map((el) => {
        const s = getComputedStyle(el);
        return [s.animationDuration, s.transitionDuration];
      });
    });
  const still = await fakePage(env.browser, env.server.url, { reducedMotion: "reduce" });
  await openStart(still);
  for (const [anim, trans] of await durations(still)) {
    assert.ok(anim.split(",").every((d) => d.trim() === "0s"), anim);
    assert.ok(trans.split(",").every((d) => d.trim() === "0s"), trans);
  }
  await still.context().close();
  const moving = await fakePage(env.browser, env.server.url);
  await openStart(moving);
  const [[taskAnim], [toastAnim]] = await durations(moving);
  assert.equal(taskAnim, "0.55s");
  assert.equal(toastAnim, "0.35s");
  await moving.context().close();
});

test("the handwriting font loads from the subset; characters outside it fall back", async () => {
  const page = await fakePage(env.browser, env.server.url);
  await openStart(page);
  await page.evaluate(() => {
    const main = document.getElementById("main");
    main.innerHTML =
      '<span id="in" style="font-family: var(--f-hand)">陈哥</span> <span id="out" style="font-family: var(--f-hand)">龘</span>';
    return document.fonts.load("20px WenKai", "陈哥");
  });
  assert.equal(await page.evaluate(() => document.fonts.check("20px WenKai", "陈")), true);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const { root } = await cdp.send("DOM.getDocument");
  const fontsOf = async (sel) => {
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: sel });
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    return fonts.map((f) => f.familyName);
  };
  assert.deepEqual(await fontsOf("#in"), ["WenKai Sub"]);
  const out = await fontsOf("#out");
  assert.equal(out.length, 1);
  assert.notEqual(out[0], "WenKai Sub");
  await page.context().close();
});

test("the legal documents", async (t) => {
  const page = await (await env.browser.newContext()).newPage();
  const read = async (name) => {
    await page.goto(`${env.server.url}/legal/${name}`);
    return page.evaluate(() => ({
      title: document.title,
      badge: document.querySelector(".badge").textContent,
      first: document.body.firstElementChild.className,
      date: [...document.querySelectorAll("p")].map((p) => p.textContent).find((s) => s.startsWith("更新日期")),
      sections: [...document.querySelectorAll("h2")].map((h) => h.textContent),
      links: [...document.querySelectorAll("a")].map((a) => a.getAttribute("href")),
      scripts: document.scripts.length,
      sheet: [...document.styleSheets].map((s) => new URL(s.href).pathname),
      bodyFont: getComputedStyle(document.body).fontSize,
    }));
  };
  await t.test("agreement", async () => {
    const a = await read("agreement.html");
    assert.equal(a.title, "用户协议 · 青梧记");
    assert.equal(a.badge, "草稿 · 上线前请律师过目");
    assert.equal(a.first, "badge");
    assert.equal(a.date, "更新日期：2026 年 10 月 22 日");
    const want = ["二、云服务", "三、AI 改话", "四、收弹幕", "五、你要遵守的", "七、责任", "八、其他"];
    const at = want.map((s) => a.sections.indexOf(s));
    assert.ok(at.every((i, k) => i >= 0 && (k === 0 || i > at[k - 1])), JSON.stringify(a.sections));
    assert.ok(a.links.includes("privacy.html"));
    assert.equal(a.scripts, 0);
    assert.deepEqual(a.sheet, ["/legal/legal.css"]);
    assert.equal(a.bodyFont, "15px");
  });
  await t.test("privacy", async () => {
    const p = await read("privacy.html");
    assert.equal(p.title, "隐私说明 · 青梧记");
    assert.equal(p.badge, "草稿 · 上线前请律师过目");
    assert.equal(p.date, "更新日期：2026 年 10 月 22 日");
    assert.deepEqual(p.sections, [
      "一、我们收集哪些信息",
      "二、为什么收集",
      "三、存在哪、存多久",
      "四、公会能看到什么（需要你单独同意）",
      "五、我们不会做的事",
      "六、关于你记录的粉丝信息",
      "七、你的权利",
      "八、更新",
    ]);
    assert.equal(p.scripts, 0);
  });
  await page.context().close();
});

test("the policy blocks inline scripts and connections to other addresses", async () => {
  // Another loopback server that must never be reached from the page.
  let hits = 0;
  const other = createServer((req, res) => {
    hits++;
    res.writeHead(200, { "Access-Control-Allow-Origin": "*" }).end("leak");
  });
  await new Promise((r) => other.listen(0, "127.0.0.1", r));
  const port = other.address().port;
  try {
    const page = await fakePage(env.browser, env.server.url);
    const violations = [];
    page.on("console", (m) => {
      if (/Content Security Policy/i.test(m.text())) violations.push(m.text());
    });
    // The start page as served (with its policy header), plus an inline script and an inline style.
    await page.route("**/index.html", async (route) => {
      const res = await route.fetch();
      const body = (await res.text()).replace(
        "</body>",
        '<script>window.__inline = 1</script><div id="styled" style="color: rgb(1, 2, 3)">x</div></body>',
      );
      await route.fulfill({ response: res, body });
    });
    const res = await page.goto(`${env.server.url}/index.html`);
    assert.match(res.headers()["content-security-policy"], /^default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self'; connect-src /);
    await page.waitForSelector("#main[data-drawn]");
    assert.equal(await page.evaluate(() => window.__inline), undefined);
    assert.equal(await page.$eval("#styled", (e) => getComputedStyle(e).color), "rgb(1, 2, 3)");
    const fetched = await page.evaluate(async (p) => {
      try {
        await fetch(`http://127.0.0.1:${p}/x`);
        return "reached";
      } catch (e) {
        return "blocked";
      }
    }, port);
    assert.equal(fetched, "blocked");
    const socket = await page.evaluate(
      (p) =>
        new Promise((resolve) => {
          try {
            const ws = new WebSocket(`ws://127.0.0.1:${p}/`);
            ws.onerror = () => resolve("blocked");
            ws.onopen = () => resolve("reached");
          } catch {
            resolve("blocked");
          }
        }),
      port,
    );
    assert.equal(socket, "blocked");
    // Images from data addresses are allowed.
    const img = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const i = new Image();
          i.onload = () => resolve("shown");
          i.onerror = () => resolve("blocked");
          i.src = "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='2' height='2'/%3E";
        }),
    );
    assert.equal(img, "shown");
    assert.equal(hits, 0);
    assert.ok(violations.length >= 2, violations.join("\n"));
    await page.context().close();
  } finally {
    await new Promise((r) => other.close(r));
  }
});
