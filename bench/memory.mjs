// qw-serve's memory over the calls of a working evening, and what allocators do to it: for each variant the
// generated record is imported through data.import into a new store by a qw-serve of its own (timed), then a
// fresh qw-serve is started on that store and asked, over loopback HTTP:
//
//   the first fans.list (the start-up fill answers it), then 30 fans.list with 20 in flight at once, then
//   data.export; Pss (/proc/PID/smaps_rollup) is read after the first list, after the first 10 of the 30,
//   after all 30, after the export, and once more after 5 s without calls.
//
//   node bench/memory.mjs [FANS] [VARIANT,...]    (default 50000, every variant below)
//
// A variant is qw-serve's environment: the allocator as built, glibc with its arenas capped
// (MALLOC_ARENA_MAX), or another allocator put in front of it (LD_PRELOAD of Debian's jemalloc or mimalloc,
// where installed). The time figures beside the memory are those of the calls over HTTP (median of 5 plain
// fans.list after the 30, one data.export, one data.import); bench/README.md has the table of a run.
//
// Needs the build (build/tools/qw-serve and build/bench/qw-gen-export, or QW_SERVE and QW_GEN_EXPORT).

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { loadavg, cpus, tmpdir } from "node:os";
import http from "node:http";
import path from "node:path";
import { StringDecoder } from "node:string_decoder";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const built = (p) => path.join(ROOT, "build", p);
export const SERVE = process.env.QW_SERVE || built("tools/qw-serve");
const GEN = process.env.QW_GEN_EXPORT || built("bench/qw-gen-export");
// The benchmark stores' clock: 2026-05-20 21:00 in UTC+8.
export const NOW = Date.UTC(2026, 4, 20, 13) / 1000;

const LIB = "/usr/lib/x86_64-linux-gnu";
const VARIANTS = {
  "as built": {},
  "MALLOC_ARENA_MAX=1": { MALLOC_ARENA_MAX: "1" },
  "MALLOC_ARENA_MAX=2": { MALLOC_ARENA_MAX: "2" },
  "MALLOC_ARENA_MAX=4": { MALLOC_ARENA_MAX: "4" },
  "malloc_trim after big replies": { QW_TRIM_TMP: "1" },
  jemalloc: { LD_PRELOAD: `${LIB}/libjemalloc.so.2` },
  mimalloc: { LD_PRELOAD: `${LIB}/libmimalloc.so.2` },
};

// Starts qw-serve on the data folder `data` with `env` added to this process's environment; resolves
// {url, pid, close, errors} once it listens (errors: what it wrote to standard error so far). `args`
// replaces the default --identity and --now.
export function serve(data, env = {}, args = ["--identity", "page-tests", "--now", String(NOW)]) {
  const child = spawn(SERVE, ["--data", data, ...args], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...env },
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
          pid: child.pid,
          errors: () => errText,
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

// The export document of a generated record of `fans` fans, as bytes.
export function generate(fans) {
  return new Promise((resolve, reject) => {
    const child = spawn(GEN, [String(fans)], { stdio: ["ignore", "pipe", "inherit"] });
    const parts = [];
    child.stdout.on("data", (d) => parts.push(d));
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve(Buffer.concat(parts)) : reject(new Error(`qw-gen-export ${code}`))));
  });
}

// Every process's children by parent pid, read from /proc.
export function processChildren() {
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

const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });

// One call over /api/call; resolves {ms, bytes, data}. `writeBody(req)` writes a body of its own.
export function call(url, cmd, args = {}, writeBody = null) {
  return new Promise((resolve, reject) => {
    const t = performance.now();
    const req = http.request(`${url}/api/call`, { method: "POST", agent, headers: { "Content-Type": "application/json" } }, (res) => {
      const parts = [];
      res.on("data", (d) => parts.push(d));
      res.on("end", () => {
        const ms = performance.now() - t;
        const body = Buffer.concat(parts);
        const head = body.subarray(0, 12).toString();
        if (!head.startsWith('{"ok":true')) return reject(new Error(`${cmd}: ${body.subarray(0, 200)}`));
        resolve({ ms, bytes: body.length, body });
      });
    });
    req.on("error", reject);
    if (writeBody) writeBody(req);
    else req.end(JSON.stringify({ cmd, args }));
  });
}

// data.import with the document as its text. The body is written piece by piece, each piece escaped as a
// JSON string on its own: the whole escaped text would not fit in one string.
export function importDocument(url, doc) {
  return call(url, "data.import", null, (req) => {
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

// Pss and Private_Dirty of one process, in MB.
export function pss(pid) {
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(rollup)[1]);
  return { pss: kb("Pss") / 1024, own: kb("Private_Dirty") / 1024 };
}

// `n` calls of `one()` with at most `at_once` in flight.
export async function inFlight(n, at_once, one) {
  let next = 0;
  const worker = async () => {
    while (next < n) {
      next++;
      await one();
    }
  };
  await Promise.all(Array.from({ length: Math.min(n, at_once) }, worker));
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function measure(doc, name, env) {
  const data = mkdtempSync(path.join(tmpdir(), "qw-memory-bench-"));
  try {
    const importer = await serve(data, env);
    let importMs;
    try {
      importMs = (await importDocument(importer.url, doc)).ms;
    } finally {
      await importer.close();
    }
    const server = await serve(data, env);
    try {
      const loads = [loadavg()[0]];
      const r = { variant: name, importMs };
      const first = await call(server.url, "fans.list");
      r.firstMs = first.ms;
      r.listMB = first.bytes / 1048576;
      r.afterFirst = pss(server.pid);
      let done = 0;
      await inFlight(30, 20, async () => {
        await call(server.url, "fans.list");
        if (++done === 10) r.after10 = pss(server.pid);
      });
      r.after30 = pss(server.pid);
      const lists = [];
      for (let i = 0; i < 5; i++) lists.push((await call(server.url, "fans.list")).ms);
      r.listMs = median(lists);
      r.exportMs = (await call(server.url, "data.export")).ms;
      r.afterExport = pss(server.pid);
      loads.push(loadavg()[0]);
      await sleep(5000);
      r.idle = pss(server.pid);
      r.load = [Math.min(...loads), Math.max(...loads)];
      console.log(JSON.stringify(r));
      return r;
    } finally {
      await server.close();
    }
  } finally {
    rmSync(data, { recursive: true, force: true });
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const fans = Number(process.argv[2] || 50000);
  const names = process.argv[3] ? process.argv[3].split(",") : Object.keys(VARIANTS);
  for (const p of [SERVE, GEN]) {
    if (!existsSync(p)) {
      console.error(`memory bench: ${p} is missing (make build)`);
      process.exit(2);
    }
  }
  const doc = await generate(fans);
  const results = [];
  for (const name of names) {
    const env = VARIANTS[name];
    if (!env) throw new Error(`unknown variant ${name}`);
    if (env.LD_PRELOAD && !existsSync(env.LD_PRELOAD)) {
      console.error(`memory bench: ${env.LD_PRELOAD} is not installed; ${name} left out`);
      continue;
    }
    results.push(await measure(doc, name, env));
  }
  agent.destroy();
  const mb = (m) => `${Math.round(m.pss)} (${Math.round(m.own)})`;
  console.log(`\n${cpus().length} cores, ${fans} fans; Pss (Private_Dirty) in MB; times over HTTP in ms\n`);
  console.log("| variant | after the first list | after 10 | after 30 | after the export | 5 s later | growth | first list | fans.list | data.export | data.import | load |");
  console.log("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
  for (const r of results) {
    const growth = (r.afterExport.pss / r.afterFirst.pss).toFixed(2);
    console.log(
      `| ${r.variant} | ${mb(r.afterFirst)} | ${mb(r.after10)} | ${mb(r.after30)} | ${mb(r.afterExport)} | ${mb(r.idle)} | ${growth}× | ` +
        `${Math.round(r.firstMs)} | ${Math.round(r.listMs)} | ${Math.round(r.exportMs)} | ${Math.round(r.importMs)} | ${r.load.map((v) => v.toFixed(0)).join("–")} |`,
    );
  }
}
