// The people-seen page: people who came into the live room and are not fans yet, the most frequent first,
// each to be filed as a fan (then the drawer opens to add a call name) or dismissed for good.
//
// An imported record brings its people seen with it, tens of thousands of them: the list draws only the
// rows in view, and filing or dismissing one takes out that row alone.

import { call } from "../bridge.js";
import { refreshInfo, pageScope } from "../state.js";
import { h, icon, toast, platName, ago, seal, errorText, str, pageHead, emptyBox, windowedRows } from "../ui.js";
import { openFan } from "./fans.js";

// A row's height: the two lines of the name, the padding and the hairline.
const SEEN_ROW_H = 64;

// Whole days from one date text (year-month-day) to another, or undefined when either is unreadable.
export function daysBetween(from, to) {
  const a = Date.parse(`${str(from)}T00:00:00Z`);
  const b = Date.parse(`${str(to)}T00:00:00Z`);
  if (!Number.isFinite(a) || !Number.isFinite(b)) return undefined;
  return Math.round((b - a) / 86400000);
}

function emptyState() {
  return emptyBox("card empty", "暂时没有新面孔", "开播收弹幕后，来过的人会出现在这里。");
}

export async function render(main) {
  const scope = pageScope();
  const page = h("div", { class: "page seen" });
  // The head and the loading state come at once; the rows when the reply is there.
  const list = h("div", { class: "seen-box" }, h("div", { class: "skeleton" }), h("div", { class: "skeleton" }));
  page.append(
    pageHead("新面孔", "来过直播间、还没记进档案的人。来得多的排在前面——记下称呼，下次进来就能叫出名字。"),
    list,
  );
  main.appendChild(page);
  // Both asked at once, the list first: app.info's answer comes while the list's long reply is read.
  const [reply, info] = await Promise.all([call("seen.list"), refreshInfo()]);
  if (!list.isConnected) return;
  const today = str(info?.today);
  const rows = Array.isArray(reply?.rows) ? reply.rows : [];
  if (!rows.length) {
    list.replaceChildren(emptyState());
    return;
  }
  // Takes the entry of row `el` out of the list; the last one leaves the empty state. The focus of a row
  // that leaves goes on to the row that takes its place (or the one before, at the end), so that the
  // keyboard can go through the list person by person.
  let view = null;
  const gone = (r, el) => {
    if (!list.isConnected) return;
    const place = Number(el.getAttribute("aria-posinset"));
    const focused = el.contains(document.activeElement);
    if (view.remove(r) === 0) {
      view.stop();
      list.replaceChildren(emptyState());
      return;
    }
    if (!focused) return;
    const next = list.querySelector(`.row[aria-posinset="${place}"]`) || list.querySelector(`.row[aria-posinset="${place - 1}"]`);
    next?.querySelector("button")?.focus({ preventScroll: true });
  };
  view = windowedRows(main, list, rows, (r) => row(r, today, gone, scope), { rowHeight: SEEN_ROW_H, cls: "seen-list", scope });
}

function row(r, today, gone, scope) {
  const sid = r?.sid;
  const nick = str(r?.nick);
  const visits = Number.isFinite(Number(r?.sessions)) ? Number(r.sessions) : 0;
  const since = typeof r?.last_seen === "string" ? daysBetween(r.last_seen, today) : undefined;
  const el = h("div", { class: "row" });
  let busy = false;

  const dismiss = h(
    "button",
    {
      class: "btn sm ghost",
      type: "button",
      onclick: async () => {
        if (busy) return;
        busy = true;
        try {
          await call("seen.dismiss", { sid });
        } catch (e) {
          busy = false;
          return toast(errorText(e), true);
        }
        el.classList.add("leaving");
        scope.timeout(() => gone(r, el), 250);
        toast("好，不提醒他了");
      },
    },
    "不用记",
  );
  const file = h(
    "button",
    {
      class: "btn sm yolk",
      type: "button",
      onclick: async () => {
        if (busy) return;
        busy = true;
        let reply;
        try {
          reply = await call("seen.file", { sid });
        } catch (e) {
          busy = false;
          return toast(errorText(e), true);
        }
        gone(r, el);
        toast("记下来了，补一下称呼吧");
        const id = str(reply?.fan?.id);
        if (id) openFan(id);
      },
    },
    icon("plus"),
    "记下来",
  );

  el.append(
    seal("C", [...nick.trim()][0] || "", "sm"),
    h(
      "div",
      { class: "who" },
      h("div", { class: "name", title: nick }, nick),
      h("div", { class: "nick" }, platName(r?.platform)),
    ),
    h("div", null, h("span", { class: visits >= 3 ? "chip warn" : "chip" }, `来过 ${visits} 天`)),
    h("div", { class: "fig" }, h("div", { class: "v" }, ago(since)), h("div", { class: "k" }, "上次来")),
    h("div", { class: "row-actions" }, dismiss, file),
  );
  return el;
}
