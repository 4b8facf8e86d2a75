// The write-ahead log after a whole-record import: a generated record is imported through data.import into
// a new store of a qw-serve; then, from the reply on, a fans.save (a new fan) is timed every half second
// beside the size of the log file. Then qw-serve is stopped with SIGTERM; given are how long it took to
// end, what it wrote to standard error, and the log left on disk. SECONDS 0 stops it right at the reply,
// while the checkpoint thread copies the log.
//
//   node bench/wal.mjs [FANS] [SECONDS]          (default 50000 fans, 20 s)
//
// QW_SERVE picks another qw-serve (an older build, to compare).

import { mkdtempSync, rmSync, statSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { call, generate, importDocument, serve } from "./memory.mjs";

const fans = Number(process.argv[2] || 50000);
const SPAN = Number(process.argv[3] || 20);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const data = mkdtempSync(path.join(tmpdir(), "qw-wal-bench-"));
const wal = path.join(data, "qingwu.sqlite-wal");
const logMB = () => {
  try {
    return statSync(wal).size / 1048576;
  } catch {
    return 0;
  }
};
const save = async (n) =>
  (await call(server.url, "fans.save", { patch: { platform: "douyin", nick: `导入后第 ${n} 位` } })).ms;

let doc = await generate(fans);
const server = await serve(data);
const r = { fans, load: loadavg()[0] };
try {
  r.importMs = (await importDocument(server.url, doc)).ms;
  doc = null;
  // A save every half second for SPAN seconds from the reply on: [seconds after the reply, its time, the
  // log's size in MB].
  const t = performance.now();
  r.saves = [];
  for (let n = 1; performance.now() - t < SPAN * 1000; n++) {
    const at = (performance.now() - t) / 1000;
    const log = logMB();
    r.saves.push([+at.toFixed(1), +(await save(n)).toFixed(1), +log.toFixed(0)]);
    await sleep(500);
  }
} finally {
  r.logAtStop = +logMB().toFixed(0);
  const stop = performance.now();
  await server.close();
  r.stopMs = Math.round(performance.now() - stop);
}
r.stopErrors = server.errors();
r.logAfterStop = logMB();
rmSync(data, { recursive: true, force: true });
console.log(JSON.stringify(r));
