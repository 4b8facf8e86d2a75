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
//     above; one 不用记 from the click to the frame that shows the row fading (seen.dismiss inside it), and
//     from the end of the fade (250 ms, the page's own) to the frame that shows the list without the row;
//   - the today and sessions pages, whose lists do not grow with the record: the rail click to their cards.
//
//   node bench/pages.mjs [SIZES]      (default 0,5000,50000; 0 is the empty store, memory only)
//
// Needs the build (build/tools/qw-serve, build/bench/qw-gen-export, or QW_SERVE and QW_GEN_EXPORT) and the
// page tests' npm packages (tests/pages/node_modules). QW_UI names another folder of pages to serve than
// ui/ (a copy of an older version, to compare). Timings vary with the machine's load; it prints the
// load average while each size was measured beside them.

import { spawn } from "node:child_process";
import { readFileSync, readdirSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { loadavg, cpus, tmpdir } from "node:os";
import http from "node:http";
import path from "node:path";
import { StringDecoder } from "node:string_decoder";
const ROOT = "/work/wt-w25";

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

// Starts qw-serve on the data folder `data` and resolves {url, close} once it listens.
function serve(data) {
  const ui = process.env.QW_UI ? ["--ui", process.env.QW_UI] : [];
  const child = spawn(process.env.QW_SERVE, ["--data", data, "--identity", "page-tests", "--now", String(NOW), ...ui], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let errText = "";
  child.stderr.on("data", (d) => (errText += d));
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/qw-serve: (http:\/\/127\.0\.0\.1:\d+)\//);
      if (m) {
        resolve({
          url: m[1],
          close: async () => {
            child.kill("SIGTERM");
            await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once("exit", r)));
          },
        });
      }
    });
    child.on("exit", (code) => reject(new Error(`qw-serve ended with ${code}: ${errText}`)));
  });
}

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


const data = process.argv[3];
if (process.argv[4] === "new") {
  let doc = await generate(50000);
  const importer = await serve(data);
  await importDocument(importer.url, doc);
  doc = null;
  await importer.close();
}
console.log("data", data);
const server = await serve(data);
const callIt = async (cmd, args) => {
  const t = performance.now();
  const res = await fetch(`${server.url}/api/call`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ cmd, args }) });
  const text = await res.text();
  return [performance.now() - t, text.length, text.slice(0, 80)];
};
const list = await callIt("seen.list", {});
console.log("seen.list", list.slice(0, 2));
console.log("seen.list again", (await callIt("seen.list", {})).slice(0, 2));
const rows = JSON.parse((await (await fetch(`${server.url}/api/call`, { method: "POST", body: JSON.stringify({ cmd: "seen.list", args: {} }) })).text())).data.rows;
for (let i = 0; i < 4; i++) console.log("seen.dismiss", await callIt("seen.dismiss", { sid: rows[i].sid }));
console.log("fans.list", (await callIt("fans.list", {})).slice(0, 2));
await server.close();
