// The fans page in the program's own window: build/shell/qingwu in WebKitGTK on a display of its own (Xvfb),
// driven through WebKitGTK's WebDriver (the program allows it only when started with --automation), as the
// window test does. For each size a store is generated (qw-gen-export) and imported through data.import of a
// qw-serve that then ends, with this machine's own identity, so that the program opens it as it would a
// streamer's own; the program is then started on it (QW_DATA_DIR). Prints, per size:
//
//   - the first fans.list of the program (the start-up fill answers it), asked through the page-API global;
//   - a warm fans.list the same way: the call, the reply carried into the page and read there;
//   - rail click to painted rows: from a click on 粉丝 to the first frame after the rows are drawn;
//   - memory: Pss (Private_Dirty) of the program and of its web processes, from /proc/PID/smaps_rollup,
//     after the first list, after 30 fans.list with 20 in flight at once and a data.export (all through
//     the page-API global, the replies dropped), and 5 s later.
//
//   node bench/window.mjs [SIZES]      (default 0,50000; 0 is the empty store)
//
// Needs the build (build/shell/qingwu, build/tools/qw-serve, build/bench/qw-gen-export), Xvfb and
// WebKitWebDriver (scripts/install-deps installs them). Timings vary with the machine's load; the load
// average is printed beside them.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { cpus, loadavg, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { generate, importDocument, processChildren, pss, serve, SERVE } from "./memory.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const PROGRAM = process.env.QW_PROGRAM || path.join(ROOT, "build/shell/qingwu");
const sizes = (process.argv[2] || "0,50000").split(",").map(Number);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts `cmd` with `env` over this process's environment (an undefined value removes a variable).
function start(cmd, args, env) {
  const full = { ...process.env, ...env };
  for (const k of Object.keys(full)) if (full[k] === undefined) delete full[k];
  const child = spawn(cmd, args, { env: full, stdio: ["ignore", "pipe", "pipe"] });
  child.errText = "";
  child.stderr.on("data", (d) => (child.errText += d));
  return child;
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const t = setTimeout(() => child.kill("SIGKILL"), 20000);
  await ended;
  clearTimeout(t);
}

// Xvfb on a free display; resolves [child, ":N"].
function xvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdio[3].on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve([child, `:${out.trim()}`]);
    });
    child.on("exit", (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
}

// Every process below `pid`, by its program's file name.
function descendants(pid) {
  const kids = processChildren();
  const out = [];
  const walk = (p) => {
    for (const k of kids.get(p) || []) {
      try {
        out.push({ pid: k, exe: path.basename(readFileSync(`/proc/${k}/cmdline`, "utf8").split("\0")[0]) });
      } catch {
        // gone meanwhile
      }
      walk(k);
    }
  };
  walk(pid);
  return out;
}

// Pss and Private_Dirty in MB of the program and of its web processes, summed by kind.
function memory(driverPid) {
  const sums = {};
  for (const { pid, exe } of descendants(driverPid)) {
    const kind = exe === path.basename(PROGRAM) ? "qingwu" : /^WebKit/.test(exe) ? exe : null;
    if (!kind) continue;
    try {
      const m = pss(pid);
      const sum = (sums[kind] ||= { pss: 0, own: 0 });
      sum.pss += m.pss;
      sum.own += m.own;
    } catch {
      // gone meanwhile
    }
  }
  return sums;
}

class Driver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
  }
  async send(method, p, body) {
    const res = await fetch(`${this.base}${p}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await res.json();
    if (res.status !== 200) throw new Error(`${method} ${p}: ${JSON.stringify(reply).slice(0, 500)}`);
    return reply.value;
  }
  async open(program) {
    const caps = { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: ["--automation"] } } } };
    const v = await this.send("POST", "/session", caps);
    this.session = v.sessionId;
    await this.send("POST", `/session/${this.session}/timeouts`, { script: 600000 });
  }
  // Runs `body` as an async script in the page; `done(value)` ends it.
  run(body) {
    return this.send("POST", `/session/${this.session}/execute/async`, {
      script: `const done = arguments[0];\n${body}`,
      args: [],
    });
  }
  async close() {
    if (this.session) await this.send("DELETE", `/session/${this.session}`).catch(() => {});
  }
}

// In the page: a few helpers, and the start page drawn.
const HELPERS = `
  window.__frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  window.__painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  window.__call = async (cmd, args = {}) => {
    const t = performance.now();
    await window.qwHost.invoke("call", { cmd, args });
    return performance.now() - t;
  };
  import("./js/app.js").then((m) => {
    const t0 = Date.now();
    const poll = () => m.state.info && location.hash ? done(true)
                    : Date.now() - t0 > 120000 ? done(false) : setTimeout(poll, 20);
    poll();
  }, (e) => done(String(e)));
`;

// A store of `fans` generated fans in a new folder: resolves {dir, data, importS}.
async function makeStore(fans) {
  const dir = mkdtempSync(path.join(tmpdir(), "qw-window-bench-"));
  const data = path.join(dir, "data");
  mkdirSync(path.join(dir, "home"));
  let importS = 0;
  if (fans > 0) {
    let doc = await generate(fans);
    // The machine's own identity (no --identity): the program opens the store with it.
    const importer = await serve(data, {}, []);
    try {
      importS = (await importDocument(importer.url, doc)).ms / 1000;
    } finally {
      doc = null;
      await importer.close();
    }
  }
  return { dir, data, importS };
}

// Starts the program on the store in a display of its own, with the helpers in its page, runs
// `body(client, driverPid)` and ends it all again.
async function withWindow(store, body) {
  let display = null, driver = null, client = null;
  const home = path.join(store.dir, "home");
  try {
    const [x, name] = await xvfb();
    display = x;
    const port = await freePort();
    driver = start("WebKitWebDriver", [`--port=${port}`], {
      DISPLAY: name,
      WAYLAND_DISPLAY: undefined,
      QW_DATA_DIR: store.data,
      HOME: home,
      XDG_DATA_HOME: path.join(home, ".local", "share"),
      XDG_CACHE_HOME: path.join(home, ".cache"),
      XDG_CONFIG_HOME: path.join(home, ".config"),
    });
    client = new Driver(port);
    for (let i = 0; ; i++) {
      try {
        await fetch(`${client.base}/status`);
        break;
      } catch {
        if (i > 300) throw new Error(`WebKitWebDriver did not start: ${driver.errText}`);
        await sleep(20);
      }
    }
    await client.open(PROGRAM);
    if ((await client.run(HELPERS)) !== true) throw new Error("the start page did not draw");
    return await body(client, driver.pid);
  } finally {
    if (client) await client.close();
    await stop(driver);
    await stop(display);
  }
}

// The calls of a working evening through the page-API global, and the rail click to the fans page.
async function callsPhase(client, driverPid, r) {
  const loads = [loadavg()[0]];
  r.firstList = await client.run(`window.__call("fans.list").then(done);`);
  await sleep(1000);
  r.afterFirst = memory(driverPid);
  const warm = [];
  for (let i = 0; i < 5; i++) warm.push(await client.run(`window.__call("fans.list").then(done);`));
  r.warmList = warm.sort((a, b) => a - b)[2];
  r.click = await client.run(`
    const t0 = performance.now();
    document.querySelector('.rail .nav[data-page="fans"]').click();
    const ready = () => document.querySelector(".fans .people .row, .fans .empty");
    (async () => {
      while (!ready()) await window.__frame();
      await window.__painted();
      done({ ms: performance.now() - t0, rows: document.querySelectorAll(".fans .people .row").length });
    })();`);
  // The calls of a working evening, through the program's own road; the replies are dropped.
  r.loadCalls = await client.run(`
    (async () => {
      const t = performance.now();
      let next = 0;
      const worker = async () => { while (next < 30) { next++; await window.__call("fans.list"); } };
      await Promise.all(Array.from({ length: 20 }, worker));
      const lists = performance.now() - t;
      const exp = await window.__call("data.export");
      done({ lists, exp });
    })();`);
  r.afterCalls = memory(driverPid);
  loads.push(loadavg()[0]);
  await sleep(5000);
  r.idle = memory(driverPid);
  // QW_WINDOW_IDLE=S: the memory once more S seconds later (what the web engine gives back by itself).
  if (process.env.QW_WINDOW_IDLE) {
    await sleep(Number(process.env.QW_WINDOW_IDLE) * 1000);
    r.later = memory(driverPid);
  }
  r.load = [Math.min(...loads), Math.max(...loads)];
}

// What shows that a page is drawn after its rail click: its rows, cards or empty state.
const READY = {
  fans: ".fans .people .row, .fans .empty",
  seen: ".seen .people .row, .seen .empty",
  today: ".today .task, .today .empty",
  sessions: ".sessions .session-card, .sessions .empty",
};
const ROUND = ["fans", "seen", "today", "sessions"];

// The rail clicked `n` times round robin through 粉丝, 新面孔, 今天 and 直播 (`from` clicks done before),
// each click waiting for its page's first painted frame, without scrolling; resolves the click times.
function clicks(client, from, n) {
  return client.run(`
    const round = ${JSON.stringify(ROUND)}, ready = ${JSON.stringify(READY)};
    (async () => {
      const ms = [];
      for (let k = ${from}; k < ${from + n}; k++) {
        const page = round[k % round.length];
        const t0 = performance.now();
        document.querySelector('.rail .nav[data-page="' + page + '"]').click();
        while (!document.querySelector(ready[page])) await window.__frame();
        await window.__painted();
        ms.push(performance.now() - t0);
      }
      done(ms);
    })();`);
}

// `n` searches on the fans page: a word typed into the box, to the filtered rows drawn, then the box
// cleared, to the whole list drawn again.
function searches(client, n, word) {
  return client.run(`
    (async () => {
      const box = document.querySelector(".fans .search input");
      const height = () => document.querySelector(".fans .people")?.style.height || "";
      const whole = height();
      const until = async (ok) => { while (!ok()) await window.__frame(); await window.__painted(); };
      const type = (text) => { box.value = text; box.dispatchEvent(new Event("input", { bubbles: true })); };
      const ms = [];
      for (let k = 0; k < ${n}; k++) {
        const t0 = performance.now();
        type(${JSON.stringify(word)});
        await until(() => height() !== whole);
        type("");
        await until(() => height() === whole);
        ms.push(performance.now() - t0);
      }
      done(ms);
    })();`);
}

// An evening at the window: Pss every 10 rail clicks up to QW_WINDOW_CLICKS (120), an idle minute
// (QW_WINDOW_IDLE_AFTER seconds, 60), then QW_WINDOW_SEARCHES (20) searches typed and cleared on the fans
// page, Pss after each 5.
async function eveningPhase(client, driverPid, r) {
  const total = Number(process.env.QW_WINDOW_CLICKS || 120);
  const loads = [loadavg()[0]];
  await client.run(`window.__call("fans.list").then(done);`);
  await sleep(1000);
  r.series = [{ clicks: 0, mem: memory(driverPid) }];
  r.clickMs = [];
  for (let k = 0; k < total; k += 10) {
    r.clickMs.push(...(await clicks(client, k, 10)));
    await sleep(500);
    r.series.push({ clicks: k + 10, mem: memory(driverPid) });
    loads.push(loadavg()[0]);
  }
  const idle = Number(process.env.QW_WINDOW_IDLE_AFTER ?? 60);
  if (idle > 0) {
    await sleep(idle * 1000);
    r.idleAfter = { seconds: idle, mem: memory(driverPid) };
  }
  // The searches start on the fans page, its whole list drawn.
  await client.run(`
    document.querySelector('.rail .nav[data-page="fans"]').click();
    (async () => { while (!document.querySelector(${JSON.stringify(READY.fans)})) await window.__frame(); await window.__painted(); done(true); })();`);
  await sleep(500);
  r.searchSeries = [{ searches: 0, mem: memory(driverPid) }];
  r.searchMs = [];
  const searchCount = Number(process.env.QW_WINDOW_SEARCHES || 20);
  for (let k = 0; k < searchCount; k += 5) {
    r.searchMs.push(...(await searches(client, 5, "钓鱼")));
    await sleep(500);
    r.searchSeries.push({ searches: k + 5, mem: memory(driverPid) });
    loads.push(loadavg()[0]);
  }
  r.eveningLoad = [Math.min(...loads), Math.max(...loads)];
}

async function measure(fans, phases) {
  const store = await makeStore(fans);
  try {
    const r = { fans, importS: store.importS };
    if (phases.includes("calls")) await withWindow(store, (client, pid) => callsPhase(client, pid, r));
    if (phases.includes("evening")) await withWindow(store, (client, pid) => eveningPhase(client, pid, r));
    console.log(JSON.stringify(r));
    return r;
  } finally {
    rmSync(store.dir, { recursive: true, force: true });
  }
}

for (const p of [PROGRAM, SERVE]) {
  if (!existsSync(p)) {
    console.error(`window bench: ${p} is missing (make build)`);
    process.exit(2);
  }
}
const phases = (process.env.QW_WINDOW_PHASES || "calls,evening").split(",");
const results = [];
for (const fans of sizes) results.push(await measure(fans, phases));

const ms = (v) => `${Math.round(v)} ms`;
const mb = (m) => (m ? `${Math.round(m.pss)} (${Math.round(m.own)})` : "—");
const total = (mem) => ({
  pss: Object.values(mem).reduce((a, m) => a + m.pss, 0),
  own: Object.values(mem).reduce((a, m) => a + m.own, 0),
});
const row = (name, f, always = false) =>
  console.log(`| ${name} | ${results.map((r) => (r.fans > 0 || always ? f(r) : "—")).join(" | ")} |`);
const head = () => {
  console.log(`| figure | ${results.map((r) => `${r.fans} fans`).join(" | ")} |`);
  console.log(`|---|${results.map(() => "---:").join("|")}|`);
};

if (phases.includes("calls")) {
  console.log(`\n${cpus().length} cores; load average (1 min) while measuring: ${results.map((r) => r.load.map((v) => v.toFixed(0)).join("–")).join(", ")}\n`);
  head();
  row("the first fans.list after start-up, through the page-API global", (r) => ms(r.firstList), true);
  row("fans.list, warm, through the page-API global (median of 5)", (r) => ms(r.warmList), true);
  row("rail click to painted rows", (r) => `${ms(r.click.ms)} (${r.click.rows} rows)`, true);
  row("30 fans.list, 20 at once / data.export, through the page-API global", (r) => `${ms(r.loadCalls.lists)} / ${ms(r.loadCalls.exp)}`, true);
  const kinds = [...new Set(results.flatMap((r) => Object.keys(r.afterFirst)))].sort();
  for (const k of kinds) {
    row(`Pss (Private_Dirty) MB ${k}: after the first list / after the calls / 5 s later`,
      (r) => `${mb(r.afterFirst[k])} / ${mb(r.afterCalls[k])} / ${mb(r.idle[k])}`, true);
  }
  row("Pss (Private_Dirty) MB, all of them: after the first list / after the calls / 5 s later",
    (r) => `${mb(total(r.afterFirst))} / ${mb(total(r.afterCalls))} / ${mb(total(r.idle))}`, true);
}

if (phases.includes("evening")) {
  const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)] ?? 0;
  console.log(`\nThe evening: load average (1 min) ${results.map((r) => r.eveningLoad.map((v) => v.toFixed(0)).join("–")).join(", ")}\n`);
  head();
  const web = (mem) => Object.entries(mem).filter(([k]) => k !== "qingwu").reduce((a, [, m]) => a + m.pss, 0);
  const at = (mem) => `${Math.round(mem.qingwu?.pss ?? 0)} / ${Math.round(web(mem))} / **${Math.round(total(mem).pss)}**`;
  for (let k = 0; k < results[0].series.length; k++) {
    row(`Pss MB qingwu / web processes / total, after ${results[0].series[k].clicks} rail clicks`, (r) => at(r.series[k].mem), true);
  }
  row("… after the idle time that followed", (r) => (r.idleAfter ? `${at(r.idleAfter.mem)} (${r.idleAfter.seconds} s)` : "—"), true);
  for (let k = 0; k < results[0].searchSeries.length; k++) {
    row(`Pss MB, after ${results[0].searchSeries[k].searches} searches typed and cleared`, (r) => at(r.searchSeries[k].mem), true);
  }
  const ratio = (a, b) => `${(total(a).pss / total(b).pss).toFixed(2)}×`;
  row("total after the last click / after click 20", (r) => ratio(r.series.at(-1).mem, r.series.find((s) => s.clicks === 20)?.mem ?? r.series[0].mem), true);
  row("total after the 20 searches / before them", (r) => ratio(r.searchSeries.at(-1).mem, r.searchSeries[0].mem), true);
  row("rail click to the page painted: median / largest", (r) => `${ms(median(r.clickMs))} / ${ms(Math.max(...r.clickMs))}`, true);
  row("a search typed and cleared, to the whole list drawn again: median", (r) => ms(median(r.searchMs)), true);
}
