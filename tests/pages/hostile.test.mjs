// Hostile text in the fan record: nicknames and notes made of markup, script, very long text and
// right-to-left marks are filed through qw-serve and the real dispatcher, then shown on the fans page and in
// the drawer. Nothing of it may become markup or run; every piece shows as the text that was stored. Bytes
// that are not UTF-8 are refused at the door and file nothing.

import { test } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:http";
import { useBrowser, startQwServe, browserPage, openStart, fansListed, fanRowNamed } from "./lib/harness.mjs";
import { api } from "./lib/fixture.mjs";

const env = useBrowser(() => startQwServe());

// Each sets window.__ran when it runs anywhere.
const HOSTILE = [
  `<img src=x onerror="window.__ran=(window.__ran||0)+1">`,
  `<script>window.__ran=(window.__ran||0)+1</script>`,
  `"><svg onload="window.__ran=(window.__ran||0)+1">`,
  `'><iframe srcdoc="<script>parent.__ran=1</script>">`,
  `javascript:window.__ran=(window.__ran||0)+1`,
  `&lt;b&gt;not bold&lt;/b&gt; &amp;`,
  `\u202Egnp.exe\u202C 反转`,
  `\u200F右到左\u200E\u2067混排\u2069`,
  `\${window.__ran=1}{{window.__ran=1}}`,
  "长".repeat(3000),
];

// One raw POST of `body` bytes to /api/call.
function post(body) {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: "127.0.0.1", port: env.server.port, method: "POST", path: "/api/call",
        headers: { "Content-Type": "application/json", "Content-Length": body.length } },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString("utf8") }));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

test("hostile nicknames and notes show as their own text on the fans page and in the drawer", async () => {
  const filed = [];
  for (const [i, text] of HOSTILE.entries()) {
    const nick = `${text}#${i}`;
    let reply;
    try {
      reply = await api(env.server.url, "fans.save", { patch: { platform: "douyin", nick, note: text, call: `${text.slice(0, 20)}·${i}` } });
    } catch (e) {
      // A refusal is a sentence for the user, not a crash; the fan is then not there.
      assert.match(String(e.message), /\p{Script=Han}/u, `refusal of #${i}: ${e.message}`);
      continue;
    }
    filed.push(reply.fan);
  }
  assert.ok(filed.length >= HOSTILE.length - 1, `only ${filed.length} of ${HOSTILE.length} were filed`);

  // Bytes that are not UTF-8 never reach the store.
  const bad = Buffer.concat([
    Buffer.from('{"cmd":"fans.save","args":{"patch":{"platform":"douyin","nick":"坏'),
    Buffer.from([0xff, 0xfe, 0xc3, 0x28, 0xed, 0xa0, 0x80]),
    Buffer.from('","note":"x"}}}'),
  ]);
  const refused = await post(bad);
  assert.equal(JSON.parse(refused.body).ok, false, refused.body);
  const { rows } = await api(env.server.url, "fans.list", {});
  assert.equal(rows.length, filed.length);
  const shownName = new Map(rows.map((r) => [r.id, r.call_shown]));

  const page = await browserPage(env.browser, env.server.url);
  await openStart(page, "#fans");
  await page.waitForFunction(fansListed, filed.length);

  const injected = () =>
    document.querySelectorAll(
      "#main img, #main svg:not(.icon):not([aria-hidden]), #main iframe, #main script, [onerror], [onload], [srcdoc], a[href^='javascript:']",
    ).length;
  const before = await page.evaluate(injected);

  for (const fan of filed) {
    const name = shownName.get(fan.id);
    assert.ok(name, `${fan.id} is not listed`);
    const row = await fanRowNamed(page, name);
    assert.equal(await row.count(), 1, `row of ${fan.id}`);
    await row.click();
    await page.waitForSelector(".drawer.on .drawer-head .title");
    const shown = await page.evaluate(() => ({
      note: [...document.querySelectorAll(".drawer.on textarea, .drawer.on input")].map((e) => e.value),
      title: document.querySelector(".drawer.on .drawer-head .title")?.textContent ?? "",
      text: document.querySelector(".drawer.on")?.textContent ?? "",
    }));
    assert.ok(shown.note.includes(fan.note), `the note of ${fan.id} is not shown as stored`);
    assert.equal(shown.title, name, `the drawer of ${fan.id} does not show its name as text`);
    assert.ok(shown.note.includes(fan.nick) || shown.text.includes(fan.nick), `the nick of ${fan.id} is not shown as stored`);
    assert.equal(await page.evaluate(injected), before, `markup appeared for ${fan.id}`);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".drawer", { state: "detached" });
  }

  assert.equal(await page.evaluate(() => window.__ran), undefined, "a hostile text ran");
  assert.equal(await page.evaluate(injected), before);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
