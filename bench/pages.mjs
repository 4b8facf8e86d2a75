// The fans page in Chromium at a big streamer's size: for each size a store is generated (qw-gen-export),
// imported through qw-serve's data.import, and the page is driven as a person uses it, at the window's
// 1320 x 860. Prints, per size, the three page figures and the memory of the web processes:
//
//   - rail click to painted rows: from the click on 粉丝 to the first frame after the rows are drawn, less
//     the time qw-serve took to answer fans.list (its own figure, in bench/README.md's table); what is left
//     is the transfer, the one parse of the reply and the drawing;
//   - a scroll frame: the main thread's work per frame (Chromium's TaskDuration, and its CPU time,
//     ThreadTime, which a busy machine inflates less) while the list scrolls one step every frame: 120 px (a
//     fast wheel) and a window's height (the scroll bar dragged), with the 95th percentile of the frame
//     intervals;
//   - a key in the search to painted: from the input event of one key (an input-method word, "钓鱼", a tag
//     about one fan in eight has) to the frame that shows it in the box, and to the frame that shows the
//     filtered rows, less qw-serve's time for that fans.list; the page's 220 ms wait after the last key is
//     inside that figure;
//   - memory: Pss (/proc/PID/smaps_rollup) of Chromium's processes by kind and of qw-serve, with the fans
//     page drawn.
//
//   node bench/pages.mjs [SIZES]      (default 0,5000,50000; 0 is the empty store, memory only)
//
// Needs the build (build/tools/qw-serve, build/bench/qw-gen-export, or QW_SERVE and QW_GEN_EXPORT) and the
// page tests' npm packages (tests/pages/node_modules). Timings vary with the machine's load; it prints the
// load average beside them.

import { spawn } from "node:child_process";
import { readFileSync, readdirSync, existsSync } from "node:fs";
import { loadavg, cpus } from "node:os";
import http from "node:http";
import path from "node:path";
import { StringDecoder } from "node:string_decoder";
import { ROOT, launch, startQwServe, browserPage, openStart } from "../tests/pages/lib/harness.mjs";

const sizes = (process.argv[2] || "0,5000,50000").split(",").map(Number);
const built = (p) => path.join(ROOT, "build", p);
process.env.QW_SERVE ||= built("tools/qw-serve");
const GEN = process.env.QW_GEN_EXPORT || built("bench/qw-gen-export");
for (const p of [process.env.QW_SERVE, GEN]) {
  if (!existsSync(p)) {
    console.error(`pages bench: ${p} is missing (make build)`);
    process.exit(2);
  }
}

// The benchmark stores' clock: 2026-05-20 21:00 in UTC+8.
const NOW = Date.UTC(2026, 4, 20, 13) / 1000;
const SEARCH = "钓鱼";

// ---------------------------------------------------------------------------------------------------------
// The store

function generate(fans) {
  return new Promise((resolve, reject) => {
    const child = spawn(GEN, [String(fans)], { stdio: ["ignore", "pipe", "inherit"] });
    const parts = [];
    child.stdout.on("data", (d) => parts.push(d));
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve(Buffer.concat(parts)) : reject(new Error(`qw-gen-export ${code}`))));
  });
}

// Posts data.import with the document as its text. The body is written piece by piece, each piece of the
// document escaped as a JSON string on its own: the whole escaped text would not fit in one string.
function importDocument(url, doc) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${url}/api/call`, { method: "POST", headers: { "Content-Type": "application/json" } }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (text += d));
      res.on("end", () => {
        const reply = JSON.parse(text);
        reply.ok ? resolve(reply.data) : reject(new Error(reply.error));
      });
    });
    req.on("error", reject);
    req.write('{"cmd":"data.import","args":{"text":"');
    const decoder = new StringDecoder("utf8");
    const step = 8 << 20;
    for (let at = 0; at < doc.length; at += step) {
      req.write(JSON.stringify(decoder.write(doc.subarray(at, at + step))).slice(1, -1));
    }
    req.write(JSON.stringify(decoder.end()).slice(1, -1));
    req.end('"}}');
  });
}

// ---------------------------------------------------------------------------------------------------------
// Memory

function children() {
  const kids = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return kids;
}

// Pss in MB of every process below this one, summed by kind: qw-serve, and Chromium's by its --type.
function memory() {
  const kids = children();
  const sums = {};
  const walk = (pid) => {
    for (const k of kids.get(pid) || []) {
      try {
        // Chromium rewrites its processes' titles into one line with spaces.
        const cmd = readFileSync(`/proc/${k}/cmdline`, "utf8").split(/[\0 ]+/);
        const exe = path.basename(cmd[0]);
        let kind = null;
        if (exe === "qw-serve") kind = "qw-serve";
        else if (/chrom/.test(exe)) kind = `chromium ${(cmd.find((a) => a.startsWith("--type=")) || "--type=browser").slice(7)}`;
        if (kind) {
          const pss = Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${k}/smaps_rollup`, "utf8"))[1]);
          sums[kind] = (sums[kind] || 0) + pss / 1024;
        }
      } catch {
        // gone meanwhile, or not ours to read
      }
      walk(k);
    }
  };
  walk(process.pid);
  return sums;
}

// ---------------------------------------------------------------------------------------------------------
// The page

// Runs in the page before its scripts: records, for each fans.list call, when it was sent, when qw-serve's
// answer began (the headers come once the reply is written) and when its JSON was read.
function watchCalls() {
  window.__calls = [];
  const plain = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const body = typeof init?.body === "string" ? JSON.parse(init.body) : null;
    const entry = { cmd: body?.cmd, args: body?.args, sent: performance.now() };
    window.__calls.push(entry);
    const res = await plain(input, init);
    entry.answered = performance.now();
    const json = res.json.bind(res);
    res.json = async () => {
      const v = await json();
      entry.read = performance.now();
      return v;
    };
    return res;
  };
}

// In the page: resolves once `test()` holds at a frame, then after that frame is drawn.
const PAGE_HELPERS = () => {
  window.__frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  window.__painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  window.__until = async (test) => {
    while (!test()) await window.__frame();
    await window.__painted();
  };
};

async function railClick(page) {
  return page.evaluate(async () => {
    const t0 = performance.now();
    const from = window.__calls.length;
    document.querySelector('.nav[data-page="fans"]').click();
    await window.__until(() => document.querySelector(".fans .people .row, .fans .empty"));
    const total = performance.now() - t0;
    const call = window.__calls.slice(from).find((c) => c.cmd === "fans.list");
    return {
      total,
      server: call.answered - call.sent,
      before: call.sent - t0,
      read: call.read - call.answered,
      draw: t0 + total - call.read,
      rows: document.querySelectorAll(".fans .people .row").length,
    };
  });
}

async function scrollFrames(page, step, frames = 60) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metric = async () =>
    Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  await page.evaluate(() => document.getElementById("main").scrollTo({ top: 0, behavior: "instant" }));
  await page.evaluate(() => window.__painted());
  const before = await metric();
  const gaps = await page.evaluate(
    async ([s, n]) => {
      const main = document.getElementById("main");
      const out = [];
      let last = performance.now();
      for (let i = 0; i < n; i++) {
        main.scrollTo({ top: main.scrollTop + s, behavior: "instant" });
        await window.__frame();
        const t = performance.now();
        out.push(t - last);
        last = t;
      }
      return out;
    },
    [step, frames],
  );
  const after = await metric();
  await cdp.detach();
  gaps.sort((a, b) => a - b);
  return {
    work: ((after.TaskDuration - before.TaskDuration) * 1000) / frames,
    cpu: ((after.ThreadTime - before.ThreadTime) * 1000) / frames,
    p95: gaps[Math.floor(frames * 0.95)],
  };
}

async function searchKey(page) {
  await page.evaluate(() => document.getElementById("main").scrollTo({ top: 0, behavior: "instant" }));
  await page.focus(".fans .search input");
  await page.evaluate(() => {
    const box = document.querySelector(".fans .search input");
    window.__key = new Promise((resolve) => {
      box.addEventListener(
        "input",
        async (ev) => {
          const from = window.__calls.length;
          const people = document.querySelector(".fans .people");
          await window.__painted();
          const echo = performance.now() - ev.timeStamp;
          await window.__until(() => {
            const now = document.querySelector(".fans .people, .fans .empty");
            return now && now !== people && window.__calls.slice(from).some((c) => c.cmd === "fans.list" && c.read);
          });
          const total = performance.now() - ev.timeStamp;
          const call = window.__calls.slice(from).find((c) => c.cmd === "fans.list");
          resolve({ echo, total, server: call.answered - call.sent, q: call.args.q });
        },
        { once: true },
      );
    });
  });
  await page.keyboard.insertText(SEARCH);
  return page.evaluate(() => window.__key);
}

// ---------------------------------------------------------------------------------------------------------

const ms = (v) => `${Math.round(v)} ms`;
const results = [];
const browser = await launch();
try {
  for (const fans of sizes) {
    const serve = await startQwServe(["--now", String(NOW)]);
    try {
      let importS = 0;
      if (fans > 0) {
        const doc = await generate(fans);
        const t = Date.now();
        await importDocument(serve.url, doc);
        importS = (Date.now() - t) / 1000;
      }
      const page = await browserPage(browser, serve.url);
      await page.addInitScript(watchCalls);
      await page.addInitScript(PAGE_HELPERS);
      await openStart(page, "#sessions");
      // The back end's first fill of the list is its own figure: warm it, then measure the page.
      await page.evaluate(() => fetch("/api/call", { method: "POST", body: JSON.stringify({ cmd: "fans.list", args: {} }) }).then((r) => r.text()));
      const click = await railClick(page);
      const r = { fans, importS, click, load: loadavg()[0] };
      if (fans > 0) {
        r.wheel = await scrollFrames(page, 120);
        r.drag = await scrollFrames(page, 860);
        r.key = await searchKey(page);
      }
      await page.evaluate(() => window.__painted());
      r.memory = memory();
      results.push(r);
      console.log(JSON.stringify(r));
      await page.context().close();
    } finally {
      await serve.close();
    }
  }
} finally {
  await browser.close();
}

console.log(`\n${cpus().length} cores; load average at each size: ${results.map((r) => r.load.toFixed(1)).join(", ")}\n`);
console.log(`| figure | ${results.map((r) => `${r.fans} fans`).join(" | ")} |`);
console.log(`|---|${results.map(() => "---:").join("|")}|`);
const row = (name, f) => console.log(`| ${name} | ${results.map((r) => (r.fans > 0 || name.startsWith("Pss") ? f(r) : "—")).join(" | ")} |`);
row("rail click to painted rows, less fans.list", (r) => ms(r.click.total - r.click.server));
row("… of which transfer and the one parse of the reply", (r) => ms(r.click.read));
row("… of which drawing, to the painted frame", (r) => ms(r.click.draw));
row("(fans.list in qw-serve)", (r) => ms(r.click.server));
const frame = (f) => `${f.work.toFixed(1)} / ${f.cpu.toFixed(1)} / ${Math.round(f.p95)} ms`;
row("scroll frame, 120 px a frame: main-thread work / its CPU time / 95th pct frame interval", (r) => frame(r.wheel));
row("scroll frame, 860 px a frame: main-thread work / its CPU time / 95th pct frame interval", (r) => frame(r.drag));
row("a key in the search to the key shown", (r) => ms(r.key.echo));
row("a key in the search to the rows painted, less fans.list", (r) => ms(r.key.total - r.key.server));
row("(fans.list q in qw-serve)", (r) => ms(r.key.server));
const kinds = [...new Set(results.flatMap((r) => Object.keys(r.memory)))].sort();
for (const k of kinds) row(`Pss ${k}`, (r) => `${Math.round(r.memory[k] || 0)} MB`);
