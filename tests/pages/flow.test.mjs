// Whole flows: the pages in Chromium against qw-serve and the real dispatcher on a fresh data folder.

import { test } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:http";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { UI, useBrowser, startQwServe, browserPage, openStart, toastTexts } from "./lib/harness.mjs";
import { formatted } from "./lib/cases.mjs";

// The whole file shares one qw-serve on one fresh data folder.
const env = useBrowser(() => startQwServe());

// One raw HTTP request to qw-serve with headers of our choosing.
function raw(method, pathName, headers = {}, body = null) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port: env.server.port, method, path: pathName, headers }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on("error", reject);
    if (body !== null) req.write(body);
    req.end();
  });
}

test("the start page shows the rail and today's page with the real program behind it", async () => {
  const page = await browserPage(env.browser, env.server.url);
  await openStart(page);
  const rail = await page.$$eval(".rail .nav", (els) => els.map((e) => [e.dataset.page || e.dataset.action, e.textContent.trim()]));
  assert.deepEqual(rail, [
    ["today", "今天"],
    ["fans", "粉丝"],
    ["seen", "新面孔"],
    ["sessions", "直播"],
    ["advice", "建议"],
    ["feedback", "反馈"],
    ["settings", "设置"],
  ]);
  assert.equal(await page.$eval("#main", (e) => e.dataset.drawn), "today");
  assert.deepEqual(await page.$$eval(".nav.on", (els) => els.map((e) => e.dataset.page)), ["today"]);
  const info = await page.evaluate(async () => {
    const app = await import("/js/app.js");
    return app.state.info;
  });
  assert.equal(info.version, "0.1.4");
  assert.match(info.today, /^\d{4}-\d{2}-\d{2}$/);
  // The start-up toast would say "连不上本机数据：…" had app.info failed.
  assert.deepEqual(await toastTexts(page, ".toast.err"), []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("the fragment #xyz draws today and marks no button", async () => {
  const page = await browserPage(env.browser, env.server.url);
  await openStart(page, "#xyz");
  assert.equal(await page.$eval("#main", (e) => e.dataset.drawn), "today");
  assert.equal(await page.$$eval(".nav.on", (els) => els.length), 0);
  assert.equal(await page.evaluate(() => location.hash), "#xyz");
  await page.context().close();
});

test("a failed call shows the program's text as an error toast", async () => {
  const page = await browserPage(env.browser, env.server.url);
  await openStart(page);
  await page.click('.nav[data-action="feedback"]');
  await page.fill(".dialog.feedback textarea", "收不到弹幕");
  await page.click(".dialog.feedback .btn.yolk");
  await page.waitForSelector(".toast.err");
  // The offline build answers every server method with this text.
  assert.deepEqual(await toastTexts(page, ".toast.err"), ["这是本机演示版，不联网"]);
  const rejected = await page.evaluate(async () => {
    const { call } = await import("/js/bridge.js");
    try {
      await call("nope.x");
      return null;
    } catch (e) {
      return [typeof e, e];
    }
  });
  assert.deepEqual(rejected, ["string", "不认识的命令：nope.x"]);
  await page.context().close();
});

test("the formatters give the values of their tables", async () => {
  const page = await browserPage(env.browser, env.server.url);
  await openStart(page);
  const [got, want] = await formatted(page);
  assert.deepEqual(got, want);
  await page.context().close();
});

test("settings written through the bridge are read back", async () => {
  const page = await browserPage(env.browser, env.server.url);
  await openStart(page);
  const got = await page.evaluate(async () => {
    const { call } = await import("/js/bridge.js");
    await call("settings.set", { show_money: false });
    const app = await import("/js/app.js");
    await app.refreshInfo();
    return app.state.info.settings.show_money;
  });
  assert.equal(got, false);
  await page.evaluate(async () => (await import("/js/bridge.js")).call("settings.set", { show_money: true }));
  await page.context().close();
});

test("the policy holds: no inline script, no connection to another loopback port", async () => {
  let hits = 0;
  const other = createServer((req, res) => {
    hits++;
    res.writeHead(200, { "Access-Control-Allow-Origin": "*" }).end("leak");
  });
  await new Promise((r) => other.listen(0, "127.0.0.1", r));
  try {
    const page = await browserPage(env.browser, env.server.url);
    await page.route("**/index.html", async (route) => {
      const res = await route.fetch();
      const body = (await res.text()).replace("</body>", "<script>window.__inline = 1</script></body>");
      await route.fulfill({ response: res, body });
    });
    await openStart(page);
    assert.equal(await page.evaluate(() => window.__inline), undefined);
    const fetched = await page.evaluate(async (p) => {
      try {
        await fetch(`http://127.0.0.1:${p}/x`);
        return "reached";
      } catch {
        return "blocked";
      }
    }, other.address().port);
    assert.equal(fetched, "blocked");
    assert.equal(hits, 0);
    await page.context().close();
  } finally {
    await new Promise((r) => other.close(r));
  }
});

test("qw-serve serves ui/ with the program's types and refuses foreign hosts and origins", async (t) => {
  const own = `127.0.0.1:${env.server.port}`;
  await t.test("content types, the policy and the bytes", async () => {
    const cases = [
      ["/index.html", "text/html; charset=utf-8", "index.html"],
      ["/", "text/html; charset=utf-8", "index.html"],
      ["/js/app.js", "text/javascript; charset=utf-8", "js/app.js"],
      ["/css/app.css", "text/css; charset=utf-8", "css/app.css"],
      ["/logo.png", "image/png", "logo.png"],
      ["/fonts/wenkai-sub.woff2", "font/woff2", "fonts/wenkai-sub.woff2"],
      ["/fonts/OFL.txt", "text/plain; charset=utf-8", "fonts/OFL.txt"],
      ["/legal/privacy.html", "text/html; charset=utf-8", "legal/privacy.html"],
    ];
    for (const [p, type, file] of cases) {
      const res = await raw("GET", p, { Host: own });
      assert.equal(res.status, 200, p);
      assert.equal(res.headers["content-type"], type, p);
      assert.ok(res.body.equals(await readFile(path.join(UI, file))), p);
      const policy = res.headers["content-security-policy"];
      if (type.startsWith("text/html")) {
        assert.equal(policy, "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self'; connect-src 'self'");
      } else {
        assert.equal(policy, undefined, p);
      }
    }
  });
  await t.test("paths outside ui/ are not served", async () => {
    for (const p of ["/../CMakeLists.txt", "/js/../../README.md", "/%2e%2e/CMakeLists.txt", "/.git/HEAD", "/nope.js", "/js"]) {
      assert.equal((await raw("GET", p, { Host: own })).status, 404, p);
    }
  });
  await t.test("foreign Host or Origin headers are refused", async () => {
    const body = JSON.stringify({ cmd: "app.info", args: {} });
    const json = { "Content-Type": "application/json" };
    const cases = [
      [{ Host: own }, 200],
      [{ Host: `localhost:${env.server.port}` }, 200],
      [{ Host: own, Origin: `http://${own}` }, 200],
      [{ Host: "evil.example" }, 403],
      [{ Host: `evil.example:${env.server.port}` }, 403],
      [{ Host: "127.0.0.1:1" }, 403],
      [{ Host: own, Origin: "http://evil.example" }, 403],
      [{ Host: own, Origin: "null" }, 403],
      [{ Host: own, Origin: `http://127.0.0.1:${env.server.port + 1}` }, 403],
    ];
    for (const [headers, status] of cases) {
      const get = await raw("GET", "/index.html", headers);
      assert.equal(get.status, status, `GET ${JSON.stringify(headers)}`);
      const post = await raw("POST", "/api/call", { ...headers, ...json }, body);
      assert.equal(post.status, status, `POST ${JSON.stringify(headers)}`);
      if (status === 200) assert.equal(JSON.parse(post.body).ok, true);
      else assert.doesNotMatch(post.body.toString(), /0\.1\.4/);
    }
  });
  await t.test("malformed calls are answered with a message", async () => {
    const cases = [
      ["not json", "call 的参数读不懂"],
      [JSON.stringify({ args: {} }), "call 缺参数 cmd"],
      [JSON.stringify({ cmd: 3, args: {} }), "call 缺参数 cmd"],
      [JSON.stringify({ cmd: "app.info" }), "call 缺参数 args"],
    ];
    for (const [body, error] of cases) {
      const res = await raw("POST", "/api/call", { Host: own, "Content-Type": "application/json" }, body);
      assert.equal(res.status, 200);
      assert.deepEqual(JSON.parse(res.body), { ok: false, error }, body);
    }
  });
});
