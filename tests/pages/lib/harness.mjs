// The page-test bench: a loopback server for ui/ with the program's content types and policy, Debian's
// chromium driven through playwright-core, and a fake page-API global `window.qwHost` that answers from a
// routing table and records every command it is given, and the set-up that every test file shares.

import { before, after } from "node:test";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const UI = path.join(ROOT, "ui");

// Without the npm packages or the browser there is nothing to drive: say why and report a skip (77) to
// CTest. scripts/install-deps installs both, so `make test` never gets here.
const HERE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
if (!existsSync(path.join(HERE, "node_modules", "playwright-core"))) {
  console.log("page tests skipped: tests/pages/node_modules is missing (run scripts/install-deps)");
  process.exit(77);
}

// The policy the program serves its pages under; the loopback servers allow 'self' for /api/call.
export const CSP =
  "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self'; connect-src 'self'";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

// Serves ui/ on 127.0.0.1 with a free port. `onCall(body)` answers POST /api/call (a JSON object), when given.
export async function serveUi({ onCall } = {}) {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/api/call" && req.method === "POST" && onCall) {
      let body = "";
      for await (const chunk of req) body += chunk;
      const reply = await onCall(JSON.parse(body));
      res.writeHead(200, { "Content-Type": "application/json; charset=utf-8" });
      res.end(JSON.stringify(reply));
      return;
    }
    const rel = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname).replace(/^\/+/, "");
    const file = path.resolve(UI, rel);
    if (!file.startsWith(UI + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const data = await readFile(file);
      const headers = { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream" };
      if (file.endsWith(".html")) headers["Content-Security-Policy"] = CSP;
      res.writeHead(200, headers);
      res.end(data);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, port, close: () => new Promise((r) => server.close(r)) };
}

// ---------------------------------------------------------------------------------------------------------
// Chromium

let pw = null;
async function playwright() {
  if (!pw) pw = await import("playwright-core");
  return pw;
}

export function chromiumPath() {
  try {
    return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  } catch {
    console.log("page tests skipped: chromium is not on PATH (run scripts/install-deps)");
    process.exit(77);
  }
}

// Launches Debian's chromium headless. The sandbox is turned off only when running as root, where it
// cannot start.
export async function launch() {
  const { chromium } = await playwright();
  const isRoot = typeof process.getuid === "function" && process.getuid() === 0;
  return chromium.launch({ executablePath: chromiumPath(), headless: true, chromiumSandbox: !isRoot });
}

// The set-up of a test file: one browser for all its tests and, when `start` is given, the server that it
// starts (serveUi, startQwServe); both end after the last test. `browser` and `server` are there once the
// file's `before` has run.
export function useBrowser(start = null) {
  const env = { browser: null, server: null };
  before(async () => {
    if (start) env.server = await start();
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// ---------------------------------------------------------------------------------------------------------
// The fake page-API global

// What the fake answers when a test gives no route: a demo build with nothing going on.
export const DEFAULT_INFO = {
  version: "0.1.4",
  online: false,
  today: "2026-05-20",
  weekday: "三",
  has_templates: true,
  platforms: [
    { key: "douyin", name: "抖音" },
    { key: "kuaishou", name: "快手" },
    { key: "bili", name: "B站" },
    { key: "shipinhao", name: "视频号" },
    { key: "xiaohongshu", name: "小红书" },
  ],
  settings: { show_money: true, danmu: { platform: "douyin", room: "" }, ai: { base_url: "", model: "", key: "" } },
};

export const DEFAULT_ROUTES = {
  "call:app.info": { data: DEFAULT_INFO },
  // The pages' lists, empty: a store with nothing in it yet.
  "call:today.list": { data: { today: "2026-05-20", total: 0, items: [], rest: {}, seen_today: [], done_today: 0, show_money: true } },
  "call:fans.list": { data: { rows: [], counts: { all: 0, S: 0, A: 0, B: 0, C: 0, warning: 0, lost: 0 } } },
  "call:seen.list": { data: { rows: [] } },
  "call:sessions.list": { data: { rows: [] } },
  "call:usage.click": { data: { ok: true } },
  "call:danmu.peek": { data: { running: false, source: "", ask: null, notices: [], last_notice: 0 } },
  "call:danmu.status": { data: { status: { running: false } } },
  check_update: { data: null },
};

// Runs inside the page before any of its scripts. A route is {data} (resolve), {reject: text},
// {seq: [route, ...]} (one after the other, the last repeating) or {hang: true} (never answers).
function installFakeHost(routes) {
  const table = { ...routes };
  const used = {};
  const calls = [];
  const pick = (key) => {
    const r = table[key];
    if (!r || !r.seq) return r;
    const i = used[key] ?? 0;
    used[key] = i + 1;
    return r.seq[Math.min(i, r.seq.length - 1)];
  };
  window.__qw = {
    calls,
    set(key, route) {
      table[key] = route;
      used[key] = 0;
    },
    callsOf(cmd) {
      return calls.filter((c) => c.command === "call" && c.args?.cmd === cmd).map((c) => c.args.args);
    },
  };
  window.qwHost = {
    invoke(command, args) {
      const copy = args === undefined ? undefined : JSON.parse(JSON.stringify(args));
      calls.push({ command, args: copy });
      const key = command === "call" ? `call:${copy?.cmd}` : command;
      const r = pick(key);
      if (!r) return Promise.reject(command === "call" ? `不认识的命令：${copy?.cmd}` : `unknown command ${command}`);
      if (r.hang) return new Promise(() => {});
      if ("reject" in r) return Promise.reject(r.reject);
      return Promise.resolve(JSON.parse(JSON.stringify(r.data ?? null)));
    },
  };
}

// A new page with the fake host installed. `clock` installs Playwright's fake clock first, so that tests
// move time on instead of waiting for it.
export async function fakePage(browser, base, { routes = {}, clock = false, viewport, reducedMotion, timezoneId } = {}) {
  const context = await browser.newContext({
    viewport: viewport || { width: 1320, height: 860 },
    reducedMotion: reducedMotion || "no-preference",
    timezoneId,
    permissions: ["clipboard-read", "clipboard-write"],
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  if (clock) await page.clock.install();
  await page.addInitScript(installFakeHost, { ...DEFAULT_ROUTES, ...routes });
  page.errors = errors;
  page.calls = (cmd) => page.evaluate((c) => window.__qw.callsOf(c), cmd);
  page.route_ = (key, route) => page.evaluate(([k, r]) => window.__qw.set(k, r), [key, route]);
  page.base = base;
  return page;
}

// Opens the start page (with an optional fragment) and waits until the frame has drawn its first page.
export async function openStart(page, fragment = "") {
  await page.goto(`${page.base}/index.html${fragment}`);
  await page.waitForSelector("#main[data-drawn]");
}

export async function toastTexts(page, selector = ".toast") {
  return page.$$eval(`#toasts ${selector}`, (els) => els.map((e) => e.textContent));
}

// ---------------------------------------------------------------------------------------------------------
// qw-serve: the pages with the real dispatcher on a fresh data folder

// Starts the qw-serve program named by QW_SERVE (CTest passes it) on a new temporary data folder and
// resolves once it listens. Skips (77) when no program is given.
export async function startQwServe(extra = []) {
  const program = process.env.QW_SERVE;
  if (!program) {
    console.log("whole-flow page tests skipped: QW_SERVE is not set (CTest sets it)");
    process.exit(77);
  }
  const { spawn } = await import("node:child_process");
  const { mkdtemp, rm } = await import("node:fs/promises");
  const os = await import("node:os");
  const data = await mkdtemp(path.join(os.tmpdir(), "qw-pages-"));
  const child = spawn(program, ["--data", data, "--identity", "page-tests", ...extra], { stdio: ["ignore", "pipe", "pipe"] });
  let errText = "";
  child.stderr.on("data", (d) => (errText += d));
  const url = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/qw-serve: (http:\/\/127\.0\.0\.1:\d+)\//);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`qw-serve ended with ${code}: ${errText}`)));
  });
  return {
    url,
    port: Number(new URL(url).port),
    data,
    close: async () => {
      child.kill("SIGTERM");
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
      await rm(data, { recursive: true, force: true });
    },
  };
}

// A page of a plain browser context (no page-API global): the bridge posts to /api/call.
export async function browserPage(browser, base, { viewport } = {}) {
  const context = await browser.newContext({
    viewport: viewport || { width: 1320, height: 860 },
    permissions: ["clipboard-read", "clipboard-write"],
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  page.errors = errors;
  page.base = base;
  return page;
}

// ---------------------------------------------------------------------------------------------------------
// The fans list draws only the rows in view; each row carries the size of the whole list and its place.

// For waitForFunction: the fans list holds `n` rows, drawn or not.
export const fansListed = (n) =>
  Number(document.querySelector(".fans .people .row")?.getAttribute("aria-setsize") ?? 0) === n;

// Scrolls the main area through the whole fans list from the top, a window at a time, as a person looks
// through it, and resolves the shown name of every row by its place (`names`) and whether each drawing held
// a run of consecutive places in document order (`ordered`). With `stopAt`, it stops once a row of that
// name is drawn and leaves it in view.
export async function scanFans(page, stopAt = null) {
  return page.evaluate(async (wanted) => {
    const main = document.getElementById("main");
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const names = [];
    let ordered = true;
    main.scrollTo({ top: 0, behavior: "instant" });
    await frame();
    for (;;) {
      const rows = [...document.querySelectorAll(".fans .people .row")];
      const places = rows.map((r) => Number(r.getAttribute("aria-posinset")));
      if (places.some((p, i) => i > 0 && p !== places[i - 1] + 1)) ordered = false;
      rows.forEach((r, i) => (names[places[i] - 1] = r.querySelector(".name")?.textContent));
      const hit = wanted === null ? null : rows.find((r) => r.querySelector(".name")?.textContent === wanted);
      if (hit) {
        hit.scrollIntoView({ block: "center", behavior: "instant" });
        await frame();
        return { names, ordered, found: true };
      }
      if (main.scrollTop + main.clientHeight >= main.scrollHeight - 1) break;
      main.scrollTo({ top: main.scrollTop + main.clientHeight, behavior: "instant" });
      await frame();
    }
    return { names, ordered, found: false };
  }, stopAt);
}

// Scrolls the fans list until the row of that shown name is in view, looking through it again while a
// reload may still bring it (up to `timeout` ms); resolves its locator.
export async function fanRowNamed(page, name, timeout = 10000) {
  const end = Date.now() + timeout;
  while (!(await scanFans(page, name)).found) {
    if (Date.now() > end) throw new Error(`no row named ${name} in the fans list`);
    await page.waitForTimeout(100);
  }
  return page.locator(`.fans .people .row:has(.name:text-is(${JSON.stringify(name)}))`);
}

// ---------------------------------------------------------------------------------------------------------
// qw-fake-server: the loopback fake of the maker's server, for qw-serve's server methods

// Starts the program named by QW_FAKE_SERVER (CTest passes it) and resolves {origin, key, always, seen,
// close}: `always(path, body, status)` sets the standing reply of a path under /api/v1, `seen(path)` the
// parsed bodies received there. Skips (77) when no program is given.
export async function startFakeServer() {
  const program = process.env.QW_FAKE_SERVER;
  if (!program) {
    console.log("server-flow page tests skipped: QW_FAKE_SERVER is not set (CTest sets it)");
    process.exit(77);
  }
  const { spawn } = await import("node:child_process");
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  const waiting = [];
  child.stdout.on("data", (d) => {
    out += d;
    let nl;
    while ((nl = out.indexOf("\n")) >= 0) {
      const line = out.slice(0, nl);
      out = out.slice(nl + 1);
      waiting.shift()?.(line);
    }
  });
  const nextLine = () => new Promise((resolve) => waiting.push(resolve));
  const first = await nextLine();
  const m = first.match(/^fake-server: (\S+) (\S+)$/);
  if (!m) throw new Error(`qw-fake-server said: ${first}`);
  // One command at a time: each answers with one line.
  let queue = Promise.resolve();
  const ask = (line) => {
    const answer = queue.then(() => {
      const got = nextLine();
      child.stdin.write(`${line}\n`);
      return got;
    });
    queue = answer.catch(() => {});
    return answer;
  };
  return {
    origin: m[1],
    key: m[2],
    always: (p, body, status = 200) => ask(`always ${p} ${status} ${JSON.stringify(body)}`),
    seen: async (p) => JSON.parse(await ask(`seen ${p}`)).map((b) => JSON.parse(b || "null")),
    close: async () => {
      child.stdin.end();
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
    },
  };
}

// ---------------------------------------------------------------------------------------------------------
// qw-room-server: a live room of our own, for a real capture started through qw-serve

// Starts the program named by QW_ROOM_SERVER (CTest passes it), which writes the platform rules of its room
// to `rulesFile`, and resolves {port, close}. Skips (77) when no program is given.
export async function startRoomServer(rulesFile) {
  const program = process.env.QW_ROOM_SERVER;
  if (!program) {
    console.log("live-flow page tests skipped: QW_ROOM_SERVER is not set (CTest sets it)");
    process.exit(77);
  }
  const { spawn } = await import("node:child_process");
  const child = spawn(program, [rulesFile], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/room-server: (\d+)\n/);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`qw-room-server ended with ${code}`)));
  });
  return {
    port,
    close: async () => {
      child.stdin.end();
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
    },
  };
}
