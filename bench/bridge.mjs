// qw-serve's memory while the sibling program's peer sends chat lines of a megabyte each over the comment
// bridge. For each run a fresh qw-serve follows our own peer (build/bench/qw-bridge-peer, a loopback stand-in
// of the sibling program) through danmu.start; once the bridge is welcomed the peer sends LINES valid chat
// lines of BYTES bytes each (under the client's 1 MiB line cap), then 200 ordinary chats. qw-serve's VmRSS
// is sampled every 50 ms from the welcome on (its peak, and VmHWM), and the run waits until danmu.status
// counts every chatter, or 120 s pass. The second run does the same while imports of a generated record
// (data.import, one after another until the lines are sent) hold the store's lock, so that the recorder
// cannot drain the bridge queue meanwhile; a third run makes as many imports without the big lines, the
// floor of the second (what the imports themselves take).
//
//   node bench/bridge.mjs [LINES] [BYTES] [IMPORT_FANS] [SHAPE,...]
//        (defaults 3000, 1000000, 5000, "text"; a shape "nick" puts the bulk in distinct nicks instead)
//
// QW_BRIDGE_STOP_MB (default 3000) ends a run whose qw-serve grows beyond it, to spare the machine: the
// figure then reads "> N". Needs the build (build/tools/qw-serve, build/bench/qw-bridge-peer,
// build/bench/qw-gen-export; QW_SERVE and QW_BRIDGE_PEER point elsewhere); bench/README.md has a run.

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { SERVE, call, generate, importDocument, pss, serve } from "./memory.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const PEER = process.env.QW_BRIDGE_PEER || path.join(ROOT, "build", "bench", "qw-bridge-peer");
const STOP_MB = Number(process.env.QW_BRIDGE_STOP_MB || 3000);
const ROOM = "https://live.example/123";
const CHATS = 200;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function vm(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(status)[1]);
  return { rss: kb("VmRSS") / 1024, hwm: kb("VmHWM") / 1024 };
}

// Starts the peer in `dir`; resolves {send(command) -> Promise<reply line>, welcomed, close}.
function startPeer(dir) {
  const child = spawn(PEER, [dir], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const seen = [];
  lines.on("line", (line) => {
    const i = waiting.findIndex((w) => line.startsWith(w.prefix));
    if (i >= 0) waiting.splice(i, 1)[0].resolve(line);
    else seen.push(line);
  });
  const next = (prefix) =>
    new Promise((resolve) => {
      const i = seen.findIndex((l) => l.startsWith(prefix));
      if (i >= 0) resolve(seen.splice(i, 1)[0]);
      else waiting.push({ prefix, resolve });
    });
  return next("ready").then(() => ({
    next,
    send: (command) => {
      child.stdin.write(command + "\n");
      return next("sent");
    },
    close: () =>
      new Promise((r) => {
        child.once("exit", r);
        child.stdin.end("quit\n");
      }),
  }));
}

async function chatters(url) {
  const r = await call(url, "danmu.status");
  const reply = JSON.parse(r.body.toString()).data;
  return { chatters: reply.session?.chatters ?? 0, feed: reply.feed?.[0]?.text ?? "" };
}

async function run({ lines, bytes, shape, importDoc, minImports = 0 }) {
  const dir = mkdtempSync(path.join(tmpdir(), "qw-bridge-bench-"));
  const data = path.join(dir, "data");
  const peer = await startPeer(dir);
  const server = await serve(data, { XDG_DATA_HOME: path.join(dir, "xdg") }, [
    "--identity",
    "page-tests",
    "--capture-rules",
    path.join(dir, "rules.json"),
  ]);
  const r = { shape, lines, bytes, import: !!importDoc, load: [loadavg()[0]] };
  let sampler;
  let stopped = false;
  try {
    const start = await call(server.url, "danmu.start", { url: ROOM, use: "yqt" });
    r.source = JSON.parse(start.body.toString()).data.status?.source;
    const welcomed = await Promise.race([peer.next("welcomed"), sleep(20000).then(() => null)]);
    if (!welcomed) throw new Error("the bridge was not welcomed within 20 s");
    r.proof = welcomed.split(" ")[1];
    await call(server.url, "danmu.status");
    r.before = vm(server.pid).rss;
    let peak = r.before;
    sampler = setInterval(() => {
      try {
        peak = Math.max(peak, vm(server.pid).rss);
        if (peak > STOP_MB && !stopped) {
          stopped = true;
          process.kill(server.pid, "SIGKILL");
        }
      } catch {
        // qw-serve is gone
      }
    }, 50);

    // Imports one after another until the lines are sent, so that the store's lock is held nearly all the
    // time; between two imports a recorder step may get in.
    let sending = true;
    let importing = null;
    const t0 = performance.now();
    if (importDoc) {
      r.imports = 0;
      importing = (async () => {
        while (sending || r.imports < minImports) {
          await importDocument(server.url, importDoc);
          r.imports++;
        }
        r.importSecs = (performance.now() - t0) / 1000;
      })();
      // The import reads and parses its body before it takes the lock.
      await sleep((importDoc.length / 100e6) * 1000 + 300);
    }
    const bigSent = await peer.send(`big ${lines} ${bytes} ${shape}`);
    sending = false;
    r.sendSecs = Number(bigSent.split(" ")[3]);
    const chatSent = await peer.send(`chat ${CHATS}`);
    if (importing) await importing;
    const want = lines + CHATS;
    const until = performance.now() + 120000;
    let got = { chatters: 0 };
    while (!stopped && performance.now() < until) {
      got = await chatters(server.url);
      if (got.chatters >= want) break;
      await sleep(500);
    }
    r.chatters = got.chatters;
    r.want = want;
    r.lastFeed = got.feed;
    r.allArrived = got.chatters === want && got.feed === `来了${CHATS - 1}`;
    r.chatSecs = Number(chatSent.split(" ")[3]);
    clearInterval(sampler);
    const after = vm(server.pid);
    r.peak = Math.max(peak, after.hwm);
    r.after = after.rss;
    r.pssAfter = pss(server.pid).pss;
    await call(server.url, "danmu.stop");
  } catch (e) {
    if (!stopped) throw e;
  } finally {
    clearInterval(sampler);
    if (stopped) r.peak = `> ${STOP_MB}`;
    r.load.push(loadavg()[0]);
    await server.close().catch(() => {});
    await peer.close();
    rmSync(dir, { recursive: true, force: true });
  }
  console.log(JSON.stringify(r));
  return r;
}

async function main() {
  const lines = Number(process.argv[2] || 3000);
  const bytes = Number(process.argv[3] || 1000000);
  const fans = Number(process.argv[4] || 5000);
  const shapes = (process.argv[5] || "text").split(",");
  console.error(`qw-serve: ${SERVE}`);
  const doc = await generate(fans);
  const rows = [];
  for (const shape of shapes) {
    rows.push(await run({ lines, bytes, shape }));
    const during = await run({ lines, bytes, shape, importDoc: doc });
    rows.push(during);
    // The floor of that run: as many imports without the big lines (the ordinary chats still come).
    rows.push(await run({ lines: 0, bytes, shape, importDoc: doc, minImports: during.imports }));
  }
  console.log("\n| lines of BYTES | shape | during an import | RSS before | peak RSS | RSS after | Pss after | chatters counted | sent in | load |");
  console.log("|---|---|---|---:|---:|---:|---:|---:|---:|---:|");
  const mb = (v) => (typeof v === "number" ? Math.round(v) : v ?? "—");
  for (const r of rows) {
    const imp = r.import ? `yes (${r.imports ?? "?"} in ${r.importSecs?.toFixed(1) ?? "?"} s)` : "no";
    console.log(
      `| ${r.lines} of ${r.bytes} | ${r.shape} | ${imp} | ${mb(r.before)} | ${mb(r.peak)} | ${mb(r.after)} | ${mb(r.pssAfter)} | ${r.chatters ?? "—"} of ${r.want ?? r.lines + CHATS}${r.allArrived ? "" : " (not all)"} | ${r.sendSecs ?? "—"} s | ${r.load.map((x) => x.toFixed(0)).join("–")} |`,
    );
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
