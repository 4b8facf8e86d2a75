// The page frame: the page registry, navigation, the start-up sequence and the three background ticks
// (comments shared with 云雀台, the server refresh and the phone synchronisation). The pages reach the shared
// state and the navigation through state.js, into which the frame hands its go; none imports this file.
//
// The ticks overlap and are never awaited by one another; background calls fail silently.

import { call, native } from "./bridge.js";
import { toast, choiceBox, platName, errorText, escapeTop, closePop } from "./ui.js";
import { ensurePolling } from "./live.js";
import { state, refreshInfo, setNavigator, nextPageScope } from "./state.js";
import { consent } from "./consent.js";
import * as today from "./pages/today.js";
import * as fans from "./pages/fans.js";
import * as seen from "./pages/seen.js";
import * as sessions from "./pages/sessions.js";
import * as advice from "./pages/advice.js";
import * as settings from "./pages/settings.js";

export const PAGES = { today, fans, seen, sessions, advice, settings };

// What the pages share lives in state.js; these stay reachable here for whoever drives the frame as a whole.
export { state, refreshInfo, consent };

// Draws a page into the main area. An unknown name draws today but keeps the name and the fragment.
export async function go(page, opts = {}) {
  const drawn = Object.hasOwn(PAGES, page) ? page : "today";
  const mod = PAGES[drawn];
  state.page = page;
  for (const b of document.querySelectorAll(".rail .nav[data-page]")) {
    b.classList.toggle("on", b.dataset.page === page);
  }
  const main = document.getElementById("main");
  // A pop menu belongs to the page it was opened on, and so do its listeners on the lasting parts of the
  // window and its timers: they end before the next page is drawn.
  closePop();
  nextPageScope();
  main.scrollTop = 0;
  main.replaceChildren();
  main.dataset.drawn = drawn; // which page module the main area holds
  try {
    await mod.render(main, opts);
  } catch (e) {
    console.error(e);
    toast(errorText(e), true);
  }
  if (location.hash !== `#${page}`) history.replaceState(null, "", `#${page}`);
}
setNavigator(go);

// ---------------------------------------------------------------------------------------------------------
// Guild consent: asked by the cloud tick once per run of the window (the question itself is consent.js).

let consentAsked = false;

async function askConsentOnce() {
  if (consentAsked) return;
  let reply;
  try {
    reply = await call("advice.list");
  } catch {
    return;
  }
  const guild = reply?.guild;
  if (typeof guild === "string" && guild !== "" && reply.consent === false && !consentAsked) {
    consentAsked = true;
    consent(guild);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Background ticks

// The server refresh: templates, rules and platform rules, then app.info again. Silent without the server.
async function cloudTick(first = false) {
  if (state.info?.online !== true) return;
  try {
    const reply = await call("cloud.refresh");
    await refreshInfo();
    await askConsentOnce();
    const templates = reply?.templates;
    if (first && typeof templates === "number" && templates > 0 && state.page === "today") go("today");
  } catch {
    // Without the server the program is used as before, with no notice.
  }
}

// The user is busy when a fan drawer or a dialog is open, or typing is under way.
function busy() {
  if (document.querySelector(".drawer.on") || document.querySelector(".modal")) return true;
  const a = document.activeElement;
  return Boolean(a && (a.matches("input, textarea, select") || a.isContentEditable));
}

const PHONE_PARTS = [
  ["new", (n) => `新记 ${n} 位粉丝`],
  ["edit", (n) => `改了 ${n} 份档案`],
  ["contact", (n) => `记了 ${n} 次联系`],
  ["today", (n) => `做完/放放 ${n} 条作业`],
];

// The phone synchronisation: what the phone companion recorded is applied, and the user is told.
async function phoneTick() {
  if (state.info?.online !== true) return;
  let reply;
  try {
    reply = await call("cloud.sync");
  } catch {
    return;
  }
  const phone = reply?.phone && typeof reply.phone === "object" ? reply.phone : {};
  const parts = [];
  for (const [key, say] of PHONE_PARTS) {
    const n = phone[key];
    if (typeof n === "number" && n !== 0) parts.push(say(n));
  }
  if (!parts.length) return;
  toast(`手机上${parts.join("、")}，已同步过来`);
  if (["today", "fans", "seen"].includes(state.page) && !busy()) go(state.page);
}

let noteSeen = 0;
let asking = false;

async function askRoom(ask) {
  try {
    let body = `${platName(ask.platform)} ${ask.room_url ?? ""}\n\n` +
      "这是你自己的直播间吗？是的话青梧直接跟着记，不用再开一个浏览器；不是的话（比如在看别人的直播学习）青梧不会把那里的人记进你的档案。";
    if (ask.have_room === true) body += "\n\n（和你设置里填的直播间不一样，选「是」会改成这个。）";
    const { value } = await choiceBox("云雀台正在收一个直播间", body, [
      { text: "不是", value: false },
      { text: "是我的，记下来", value: true, cls: "yolk" },
    ]);
    if (value === null) return; // closed on the scrim: the program keeps asking, and so do we
    try {
      await call("danmu.answer", { yes: value });
    } catch {
      // ignored: the question comes back if the program still has it
    }
    if (value === true) {
      try {
        await refreshInfo();
      } catch {
        // the next refresh takes the room up
      }
    }
  } finally {
    asking = false;
  }
}

// Sharing live comments with 云雀台: show its notices and ask its questions; the program does the rest.
async function yqtTick(first = false) {
  let reply;
  try {
    reply = await call("danmu.peek", { after: noteSeen });
  } catch {
    return;
  }
  if (!reply || typeof reply !== "object") return;
  const notices = Array.isArray(reply.notices) ? reply.notices : [];
  if (!first) {
    for (const n of notices) {
      // Replies may arrive out of order: a notice already handled is not shown twice.
      if (typeof n?.id === "number" && n.id <= noteSeen) continue;
      if (n && n.text !== undefined && n.text !== null) toast(String(n.text));
    }
  }
  const last = reply.last_notice;
  if (typeof last === "number" && last !== 0) noteSeen = Math.max(noteSeen, last);
  if (reply.running === true) ensurePolling();
  if (reply.ask?.kind === "is_own_room" && !asking) {
    asking = true;
    askRoom(reply.ask);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Start-up

function wireRail() {
  for (const b of document.querySelectorAll(".rail .nav[data-page]")) {
    b.addEventListener("click", () => go(b.dataset.page));
  }
  document.querySelector('.rail .nav[data-action="feedback"]')?.addEventListener("click", async () => {
    try {
      const feedback = await import("./feedback.js");
      feedback.open(state.page);
    } catch (e) {
      toast(errorText(e), true);
    }
  });
  // Esc closes the topmost layer only: a dialog, else a pop menu, else (through qw:escape) the drawer.
  document.addEventListener("keydown", (ev) => {
    if (ev.key !== "Escape" || ev.isComposing) return;
    if (escapeTop()) ev.preventDefault();
    else document.dispatchEvent(new CustomEvent("qw:escape"));
  });
}

async function start() {
  wireRail();
  try {
    await refreshInfo();
  } catch (e) {
    toast(`连不上本机数据：${errorText(e)}`, true);
  }
  await go(location.hash.slice(1) || "today");
  cloudTick(true);
  native("check_update").then(
    (u) => {
      if (u !== null && u !== undefined) toast(`有新版本 ${u?.version ?? ""}，在「设置 → 关于」里点更新`);
    },
    () => {},
  );
  call("danmu.status").then(
    (r) => {
      if (r?.status?.running === true) ensurePolling();
    },
    () => {},
  );
  yqtTick(true);
  setInterval(() => yqtTick(), 3000);
  setInterval(() => cloudTick(), 30 * 60 * 1000);
  setInterval(() => phoneTick(), 60 * 1000);
}

start();
