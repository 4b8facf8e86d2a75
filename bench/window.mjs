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

async function measure(fans) {
  const dir = mkdtempSync(path.join(tmpdir(), "qw-window-bench-"));
  const data = path.join(dir, "data");
  mkdirSync(path.join(dir, "home"));
  let display = null, driver = null, client = null;
  try {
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
    const [x, name] = await xvfb();
    display = x;
    const port = await freePort();
    driver = start("WebKitWebDriver", [`--port=${port}`], {
      DISPLAY: name,
      WAYLAND_DISPLAY: undefined,
      QW_DATA_DIR: data,
      HOME: path.join(dir, "home"),
      XDG_DATA_HOME: path.join(dir, "home", ".local", "share"),
      XDG_CACHE_HOME: path.join(dir, "home", ".cache"),
      XDG_CONFIG_HOME: path.join(dir, "home", ".config"),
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
    const loads = [loadavg()[0]];
    if ((await client.run(HELPERS)) !== true) throw new Error("the start page did not draw");
    const r = { fans, importS };
    r.firstList = await client.run(`window.__call("fans.list").then(done);`);
    await sleep(1000);
    r.afterFirst = memory(driver.pid);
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
    r.afterCalls = memory(driver.pid);
    loads.push(loadavg()[0]);
    await sleep(5000);
    r.idle = memory(driver.pid);
    // QW_WINDOW_IDLE=S: the memory once more S seconds later (what the web engine gives back by itself).
    if (process.env.QW_WINDOW_IDLE) {
      await sleep(Number(process.env.QW_WINDOW_IDLE) * 1000);
      r.later = memory(driver.pid);
    }
    r.load = [Math.min(...loads), Math.max(...loads)];
    console.log(JSON.stringify(r));
    return r;
  } finally {
    if (client) await client.close();
    await stop(driver);
    await stop(display);
    rmSync(dir, { recursive: true, force: true });
  }
}

for (const p of [PROGRAM, SERVE]) {
  if (!existsSync(p)) {
    console.error(`window bench: ${p} is missing (make build)`);
    process.exit(2);
  }
}
const results = [];
for (const fans of sizes) results.push(await measure(fans));

const ms = (v) => `${Math.round(v)} ms`;
console.log(`\n${cpus().length} cores; load average (1 min) while measuring: ${results.map((r) => r.load.map((v) => v.toFixed(0)).join("–")).join(", ")}\n`);
console.log(`| figure | ${results.map((r) => `${r.fans} fans`).join(" | ")} |`);
console.log(`|---|${results.map(() => "---:").join("|")}|`);
const row = (name, f, always = false) =>
  console.log(`| ${name} | ${results.map((r) => (r.fans > 0 || always ? f(r) : "—")).join(" | ")} |`);
row("the first fans.list after start-up, through the page-API global", (r) => ms(r.firstList), true);
row("fans.list, warm, through the page-API global (median of 5)", (r) => ms(r.warmList), true);
row("rail click to painted rows", (r) => `${ms(r.click.ms)} (${r.click.rows} rows)`, true);
row("30 fans.list, 20 at once / data.export, through the page-API global", (r) => `${ms(r.loadCalls.lists)} / ${ms(r.loadCalls.exp)}`, true);
const kinds = [...new Set(results.flatMap((r) => Object.keys(r.afterFirst)))].sort();
const mb = (m) => (m ? `${Math.round(m.pss)} (${Math.round(m.own)})` : "—");
const total = (mem) => ({
  pss: Object.values(mem).reduce((a, m) => a + m.pss, 0),
  own: Object.values(mem).reduce((a, m) => a + m.own, 0),
});
for (const k of kinds) {
  row(`Pss (Private_Dirty) MB ${k}: after the first list / after the calls / 5 s later`,
    (r) => `${mb(r.afterFirst[k])} / ${mb(r.afterCalls[k])} / ${mb(r.idle[k])}`, true);
}
row("Pss (Private_Dirty) MB, all of them: after the first list / after the calls / 5 s later",
  (r) => `${mb(total(r.afterFirst))} / ${mb(total(r.afterCalls))} / ${mb(total(r.idle))}`, true);
