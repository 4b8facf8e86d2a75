// The live panel's whole flow in Chromium against qw-serve: a real capture (Debian's chromium, headless,
// through the real starter) of a loopback room of our own, its comments reaching the panel's feed through
// the live watch and the session recorder, its figures and status line, and the stop that closes it all.

import { test } from "node:test";
import assert from "node:assert/strict";
import { chmod, lstat, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { useBrowser, chromiumPath, startQwServe, startRoomServer, browserPage, openStart } from "./lib/harness.mjs";

const env = useBrowser();

// Whether the capture's browser holds its profile in the data folder (its lock is a dangling link).
const profileLocked = (data) => lstat(path.join(data, "browser", "SingletonLock")).then(() => true, () => false);

const hasToast = (page, text) =>
  page.waitForFunction((s) => [...document.querySelectorAll("#toasts .toast")].some((t) => t.textContent === s), text);

// A folder with the capture's browser: a wrapper that runs Debian's chromium headless and off the network,
// its temporary files kept in the folder.
async function captureBrowser(t) {
  const dir = await mkdtemp(path.join(os.tmpdir(), "qw-live-flow-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  await mkdir(path.join(dir, "tmp"));
  const isRoot = typeof process.getuid === "function" && process.getuid() === 0;
  const wrapper = path.join(dir, "browser");
  await writeFile(
    wrapper,
    `#!/bin/sh\nexport TMPDIR='${path.join(dir, "tmp")}'\nexec '${chromiumPath()}' --headless=new --disable-gpu ` +
      "--disable-background-networking --disable-component-update --disable-sync --disable-domain-reliability " +
      `--no-pings --disable-breakpad${isRoot ? " --no-sandbox" : ""} "$@"\n`,
  );
  await chmod(wrapper, 0o700);
  return { dir, wrapper };
}

test("start a room's collection, watch its feed and status, stop it", async (t) => {
  const { dir, wrapper } = await captureBrowser(t);
  const rules = path.join(dir, "rules.json");
  const room = await startRoomServer(rules);
  t.after(() => room.close());
  const serve = await startQwServe(["--capture-rules", rules, "--capture-browser", wrapper]);
  t.after(() => serve.close());
  const page = await browserPage(env.browser, serve.url);
  t.after(() => page.context().close());

  await openStart(page, "#sessions");
  await page.waitForSelector(".sessions .livebox");
  assert.equal(await page.textContent(".livebox h3"), "开播了？让软件帮你记");
  await page.fill(".livebox input", `http://127.0.0.1:${room.port}/room/123`);
  await page.click('.livebox .btn:text-is("开始收弹幕")');
  await hasToast(page, "开始了：后台窗口在看着弹幕，别关它");
  assert.equal(await page.textContent(".livebox h3"), "收弹幕中");

  // The room's three chats reach the feed through the polling, newest first.
  await page.waitForFunction(() => document.querySelectorAll(".livebox .lf").length === 3, null, { timeout: 30000 });
  const lines = await page.$$eval(".livebox .lf", (els) => els.map((e) => [e.className, e.querySelector(".who").textContent, e.querySelector(".text").textContent]));
  assert.deepEqual(lines, [
    ["lf chat", "小明", "今天唱什么"],
    ["lf chat", "阿花", "主播晚上好"],
    ["lf chat", "小明", "你好"],
  ]);
  assert.match(await page.textContent(".livebox .live-line"), /^抖音 · 已经 \d+ 分钟 · 在线 —$/);
  const figs = await page.$$eval(".live-figs > div", (els) => els.map((e) => [e.querySelector(".k").textContent, e.querySelector(".v").textContent]));
  assert.deepEqual(figs.slice(0, 3), [["弹幕", "3"], ["进场", "0"], ["礼物", "0"]]);
  assert.equal(await page.$eval('.rail .nav[data-page="sessions"]', (e) => e.classList.contains("live")), true);
  // The capture's browser holds its profile in the data folder.
  assert.equal(await profileLocked(serve.data), true);

  await page.click('.livebox .btn:text-is("下播了，停止")');
  await hasToast(page, "这一场记好了");
  assert.equal(await page.textContent(".livebox h3"), "开播了？让软件帮你记");
  await page.waitForFunction(() => !document.querySelector('.rail .nav[data-page="sessions"]').classList.contains("live"));
  // The stop closed the browser: its profile is unlocked.
  assert.equal(await profileLocked(serve.data), false);
  assert.deepEqual(page.errors, []);
});
