// The fans and people-seen pages in Chromium at a big streamer's size: for each size a store is generated
// (qw-gen-export) and imported through data.import of a qw-serve that then ends; a fresh qw-serve is
// started on the imported store, as the program would be at its next start, and the pages are driven as a
// person uses them, at the window's 1320 x 860. Prints, per size, the three fans-page figures, the memory
// and the people-seen page's figures:
//
//   - rail click to painted rows: from the click on 粉丝 to the first frame after the rows are drawn, less
//     the time qw-serve took to answer fans.list (its own figure, in bench/README.md's table); what is left
//     is the reply's transfer, its decoding and one parse, and the drawing, each given on its own;
//   - a scroll frame: the main thread's work per frame (Chromium's TaskDuration, and its CPU time,
//     ThreadTime, which a busy machine inflates less) while the list scrolls one step every frame: 120 px (a
//     fast wheel) and a window's height (the scroll bar dragged), with the 95th percentile of the frame
//     intervals;
//   - a key in the search to painted: from the input event of one key (an input-method word, "钓鱼", a tag
//     about one fan in eight has) to the frame that shows it in the box, and to the frame that shows the
//     filtered rows, less qw-serve's time for that fans.list; the page's 220 ms wait after the last key is
//     inside that figure;
//   - memory: Pss (/proc/PID/smaps_rollup) of Chromium's processes by kind and of the fresh qw-serve, once
//     the page has drawn the list (before the scrolling and the search);
//   - the people-seen page (the generated record brings almost as many people seen as fans): the rail click
//     on 新面孔 to the first rows painted, whole and less seen.list's time in qw-serve; the scroll frames as
//     above; a 不用记 (the second: the first write of a fresh qw-serve is slow on its own) from the click to
//     the frame that shows the row fading (seen.dismiss inside it), and
//     from the end of the fade (250 ms, the page's own) to the frame that shows the list without the row;
//   - the today and sessions pages, whose lists do not grow with the record: the rail click to their cards.
//
//   node bench/pages.mjs [SIZES]      (default 0,5000,50000; 0 is the empty store, memory only)
//
// Needs the build (build/tools/qw-serve, build/bench/qw-gen-export, or QW_SERVE and QW_GEN_EXPORT) and the
// page tests' npm packages (tests/pages/node_modules). QW_UI names another folder of pages to serve than
// ui/ (a copy of an older version, to compare). Timings vary with the machine's load; it prints the
// load average while each size was measured beside them.

import { readFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { loadavg, cpus, tmpdir } from "node:os";
import path from "node:path";
import { ROOT, launch, browserPage, openStart } from "../tests/pages/lib/harness.mjs";
import { generate, importDocument, processChildren, serve as serveStore } from "./memory.mjs";

const sizes = (process.argv[2] || "0,5000,50000").split(",").map(Number);
const built = (p) => path.join(ROOT, "build", p);
process.env.QW_SERVE ||= built("tools/qw-serve");
for (const p of [process.env.QW_SERVE, process.env.QW_GEN_EXPORT || built("bench/qw-gen-export")]) {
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

// qw-serve on the data folder `data` at the benchmark clock, serving QW_UI's pages when it is set.
const serve = (data) =>
  serveStore(data, {}, ["--identity", "page-tests", "--now", String(NOW), ...(process.env.QW_UI ? ["--ui", process.env.QW_UI] : [])]);

// ---------------------------------------------------------------------------------------------------------
// Memory

// Pss and Private_Dirty in MB of every process below this one, summed by kind: qw-serve, and Chromium's by
// its --type. Pss shares the pages of the programs' files among every process that maps them, other
// browsers on the machine too, so it moves with what else runs; the pages a process wrote for itself
// (Private_Dirty: its heaps, mostly) do not.
function memory() {
  const kids = processChildren();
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
          const rollup = readFileSync(`/proc/${k}/smaps_rollup`, "utf8");
          const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(rollup)[1]);
          const sum = (sums[kind] ||= { pss: 0, own: 0 });
          sum.pss += kb("Pss") / 1024;
          sum.own += kb("Private_Dirty") / 1024;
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

// Runs in the page before its scripts: records, for each call, when it was sent, when qw-serve's answer
// began (the headers come once the reply is written), when its body had all come (`body`) and when its
// JSON was read (`read`: the end of the parse of that body, however the bridge reads it).
function watchCalls() {
  window.__calls = [];
  const plain = window.fetch.bind(window);
  const bodies = new WeakMap();
  let decoded = null;
  const decode = TextDecoder.prototype.decode;
  TextDecoder.prototype.decode = function (input, options) {
    const text = decode.call(this, input, options);
    const entry = input && bodies.get(input);
    if (entry) decoded = { entry, text };
    return text;
  };
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    const v = parse.call(this, text, reviver);
    if (decoded && decoded.text === text) {
      decoded.entry.read = performance.now();
      decoded = null;
    }
    return v;
  };
  window.fetch = async (input, init) => {
    const body = typeof init?.body === "string" ? parse(init.body) : null;
    const entry = { cmd: body?.cmd, args: body?.args, sent: performance.now() };
    window.__calls.push(entry);
    const res = await plain(input, init);
    entry.answered = performance.now();
    for (const how of ["json", "text", "arrayBuffer"]) {
      const read = res[how].bind(res);
      res[how] = async () => {
        const v = await read();
        entry.body = performance.now();
        if (how === "json") entry.read = entry.body;
        else if (how === "arrayBuffer") bodies.set(v, entry);
        return v;
      };
    }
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
      body: call.body - call.answered,
      parse: call.read - call.body,
      read: call.read - call.answered,
      draw: t0 + total - call.read,
      rows: document.querySelectorAll(".fans .people .row").length,
    };
  });
}

// The rail click on another page to the first frame that shows `ready`: how the today and sessions pages,
// whose lists do not grow with the record, stand at its size. Resolves the time and the page's elements.
async function pageClick(page, name, ready) {
  return page.evaluate(
    async ([n, sel]) => {
      const t0 = performance.now();
      document.querySelector(`.nav[data-page="${n}"]`).click();
      await window.__until(() => document.querySelector(sel));
      return { total: performance.now() - t0, elements: document.querySelectorAll("#main *").length };
    },
    [name, ready],
  );
}

// The rail click on 新面孔 to the first frame that shows its rows (or its empty state).
async function seenClick(page) {
  return page.evaluate(async () => {
    const t0 = performance.now();
    const from = window.__calls.length;
    document.querySelector('.nav[data-page="seen"]').click();
    await window.__until(() => document.querySelector(".seen .people .row, .seen .empty"));
    const total = performance.now() - t0;
    const call = window.__calls.slice(from).find((c) => c.cmd === "seen.list");
    const info = window.__calls.slice(from).find((c) => c.cmd === "app.info");
    const drawn = document.querySelectorAll(".seen .people .row");
    return {
      total,
      server: call.answered - call.sent,
      info: info && info.read ? info.read - info.sent : 0,
      rows: Number(drawn[0]?.getAttribute("aria-setsize") ?? drawn.length),
      drawn: drawn.length,
      elements: document.querySelectorAll("#main *").length,
    };
  });
}

// One 不用记 on the first row: from the click to the frame that shows the row fading, and from the end of
// the page's 250 ms fade to the frame that shows the list without it. The first write of a freshly started
// qw-serve costs it far more than the next ones (its own figure): the bench takes two, the second is the one
// a person meets.
async function seenDismiss(page) {
  await page.evaluate(() => document.getElementById("main").scrollTo({ top: 0, behavior: "instant" }));
  await page.evaluate(() => window.__painted());
  return page.evaluate(async () => {
    const row = document.querySelector(".seen .people .row");
    const button = [...row.querySelectorAll("button")].find((b) => b.textContent === "不用记");
    const from = window.__calls.length;
    const t0 = performance.now();
    button.click();
    await window.__until(() => row.classList.contains("leaving"));
    const shown = performance.now() - t0;
    await new Promise((r) => setTimeout(r, 240));
    const t1 = performance.now();
    await window.__until(() => !row.isConnected);
    const gone = performance.now() - t1;
    const call = window.__calls.slice(from).find((c) => c.cmd === "seen.dismiss");
    return { shown, gone, server: call.answered - call.sent };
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
// With QW_PAGES_TRACE=DIR, Chromium's traces of the rail click, the 860 px scroll and the key go to
// DIR/click-SIZE.json, DIR/drag-SIZE.json and DIR/key-SIZE.json (for the DevTools performance panel).
// Tracing costs time of its own: the figures of such a run are not the ones to keep.
const TRACE = process.env.QW_PAGES_TRACE;
if (TRACE) mkdirSync(TRACE, { recursive: true });
const browser = await launch();
try {
  for (const fans of sizes) {
    const data = mkdtempSync(path.join(tmpdir(), "qw-pages-bench-"));
    // The load average, sampled through the measuring (not the store's generation and import).
    const loads = [];
    let sampler = null;
    try {
      let importS = 0;
      if (fans > 0) {
        // The import runs in a qw-serve of its own, which then ends: the memory measured below is that of
        // a program started on the imported store, as a person's next start of the program would be, not
        // of the one that held the 257 MB document and wrote it.
        let doc = await generate(fans);
        const importer = await serve(data);
        try {
          const t = Date.now();
          await importDocument(importer.url, doc);
          importS = (Date.now() - t) / 1000;
        } finally {
          doc = null;
          await importer.close();
        }
      }
      const server = await serve(data);
      try {
        loads.push(loadavg()[0]);
        sampler = setInterval(() => loads.push(loadavg()[0]), 1000);
        const page = await browserPage(browser, server.url);
        await page.addInitScript(watchCalls);
        await page.addInitScript(PAGE_HELPERS);
        await openStart(page, "#sessions");
        // The back end's first fill of the list after start-up is its own figure: taken here, then warm.
        const firstList = await page.evaluate(async () => {
          const t = performance.now();
          const res = await fetch("/api/call", { method: "POST", body: JSON.stringify({ cmd: "fans.list", args: {} }) });
          const answered = performance.now() - t;
          await res.text();
          return answered;
        });
        if (TRACE) await browser.startTracing(page, { path: path.join(TRACE, `click-${fans}.json`), screenshots: false });
        const click = await railClick(page);
        if (TRACE) await browser.stopTracing();
        const r = { fans, importS, firstList, click };
        // Memory with the list drawn, before scrolling and searching add their own, and after a full
        // collection of the page's heap: what the page keeps, not the garbage of the reply's reading.
        const cdp = await page.context().newCDPSession(page);
        await cdp.send("HeapProfiler.collectGarbage");
        r.heap = (await cdp.send("Runtime.getHeapUsage")).usedSize / 1048576;
        await cdp.detach();
        await page.evaluate(() => window.__painted());
        r.memory = memory();
        if (fans > 0) {
          r.wheel = await scrollFrames(page, 120);
          if (TRACE) await browser.startTracing(page, { path: path.join(TRACE, `drag-${fans}.json`), screenshots: false });
          r.drag = await scrollFrames(page, 860);
          if (TRACE) await browser.stopTracing();
          if (TRACE) await browser.startTracing(page, { path: path.join(TRACE, `key-${fans}.json`), screenshots: false });
          r.key = await searchKey(page);
          if (TRACE) await browser.stopTracing();
          if (TRACE) await browser.startTracing(page, { path: path.join(TRACE, `seen-${fans}.json`), screenshots: false });
          r.seen = await seenClick(page);
          if (TRACE) await browser.stopTracing();
          if (r.seen.drawn > 0) {
            r.seenWheel = await scrollFrames(page, 120);
            r.seenDrag = await scrollFrames(page, 860);
            r.seenFirstDismiss = await seenDismiss(page);
            r.seenDismiss = await seenDismiss(page);
          }
          r.today = await pageClick(page, "today", ".today .task, .today .empty");
          r.sessions = await pageClick(page, "sessions", ".sessions .session-card, .sessions .empty");
        }
        clearInterval(sampler);
        loads.push(loadavg()[0]);
        r.load = [Math.min(...loads), Math.max(...loads)];
        results.push(r);
        console.log(JSON.stringify(r));
        await page.context().close();
      } finally {
        clearInterval(sampler);
        await server.close();
      }
    } finally {
      rmSync(data, { recursive: true, force: true });
    }
  }
} finally {
  await browser.close();
}

console.log(`\n${cpus().length} cores; load average (1 min) while measuring each size: ${results.map((r) => r.load.map((v) => v.toFixed(1)).join("–")).join(", ")}\n`);
console.log(`| figure | ${results.map((r) => `${r.fans} fans`).join(" | ")} |`);
console.log(`|---|${results.map(() => "---:").join("|")}|`);
// Rows of memory are given on the empty store too; the rest only where there are fans.
const row = (name, f, always = false) =>
  console.log(`| ${name} | ${results.map((r) => (r.fans > 0 || always ? f(r) : "—")).join(" | ")} |`);
row("rail click to painted rows, less fans.list", (r) => ms(r.click.total - r.click.server));
row("… of which the reply's transfer", (r) => ms(r.click.body));
row("… of which its decoding and one parse", (r) => ms(r.click.parse));
row("… of which drawing, to the painted frame", (r) => ms(r.click.draw));
row("(fans.list in qw-serve)", (r) => ms(r.click.server));
row("(the first fans.list of the fresh qw-serve, once the page has opened)", (r) => ms(r.firstList));
const frame = (f) => `${f.work.toFixed(1)} / ${f.cpu.toFixed(1)} / ${Math.round(f.p95)} ms`;
row("scroll frame, 120 px a frame: main-thread work / its CPU time / 95th pct frame interval", (r) => frame(r.wheel));
row("scroll frame, 860 px a frame: main-thread work / its CPU time / 95th pct frame interval", (r) => frame(r.drag));
row("a key in the search to the key shown", (r) => ms(r.key.echo));
row("a key in the search to the rows painted, less fans.list", (r) => ms(r.key.total - r.key.server));
row("(fans.list q in qw-serve)", (r) => ms(r.key.server));
const kinds = [...new Set(results.flatMap((r) => Object.keys(r.memory)))].sort();
row("the page's script heap, after a full collection", (r) => `${Math.round(r.heap)} MB`, true);
const mb = (m) => (m ? `${Math.round(m.pss)} MB (${Math.round(m.own)})` : "—");
for (const k of kinds) row(`Pss ${k} (its Private_Dirty)`, (r) => mb(r.memory[k]), true);
const seenRow = (name, f) => row(name, (r) => (r.seenDismiss ? f(r) : "—"));
seenRow("people seen in the list / rows drawn / elements in the main area", (r) => `${r.seen.rows} / ${r.seen.drawn} / ${r.seen.elements}`);
seenRow("rail click on 新面孔 to painted rows", (r) => ms(r.seen.total));
seenRow("… less seen.list in qw-serve", (r) => ms(r.seen.total - r.seen.server));
seenRow("(seen.list in qw-serve)", (r) => ms(r.seen.server));
seenRow("seen: scroll frame, 120 px a frame: work / CPU / 95th pct interval", (r) => frame(r.seenWheel));
seenRow("seen: scroll frame, 860 px a frame: work / CPU / 95th pct interval", (r) => frame(r.seenDrag));
seenRow("不用记 to the row fading painted", (r) => ms(r.seenDismiss.shown));
seenRow("(seen.dismiss in qw-serve)", (r) => ms(r.seenDismiss.server));
seenRow("(the first 不用记 after qw-serve started, and its seen.dismiss)", (r) => `${ms(r.seenFirstDismiss.shown)} (${ms(r.seenFirstDismiss.server)})`);
seenRow("the fade's end to the list without the row painted", (r) => ms(r.seenDismiss.gone));
row("rail click on 今天 to its cards painted / elements in the main area", (r) => `${ms(r.today.total)} / ${r.today.elements}`);
row("rail click on 直播 to its session cards painted / elements in the main area", (r) => `${ms(r.sessions.total)} / ${r.sessions.elements}`);
