// Shared widgets and formatting of the pages: element building, icons, the feather, notices, pop menus,
// dialogs, the tier and platform names and the little formatters every page uses.
//
// Data from the program (names, notes, messages, replies) only ever becomes text nodes or attribute values.
// Inner markup is set only from the fixed drawings below, whose only variable parts are numbers.

// ---------------------------------------------------------------------------------------------------------
// Elements

function addKids(el, kids) {
  for (const kid of kids) {
    if (kid === null || kid === undefined || kid === false) continue;
    if (Array.isArray(kid)) addKids(el, kid);
    else if (kid instanceof Node) el.appendChild(kid);
    else el.appendChild(document.createTextNode(String(kid)));
  }
}

// h(tag, attrs, ...kids): a new element. Attributes that are false or null are skipped; `class` sets the
// class name, `style` (an object) is copied property by property, `on<event>` adds a listener, `html` sets
// fixed inner markup of our own drawings (never program data), true sets an empty attribute, anything else
// is set as attribute text. Children are flattened to any depth; nodes go in as they are, the rest as text.
export function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === false || v === null || v === undefined) continue;
    if (k === "class") el.className = String(v);
    else if (k === "style" && typeof v === "object") {
      for (const [p, pv] of Object.entries(v)) {
        if (p.startsWith("--")) el.style.setProperty(p, String(pv));
        else el.style[p] = pv;
      }
    } else if (k.length > 2 && k.startsWith("on") && typeof v === "function") {
      el.addEventListener(k.slice(2).toLowerCase(), v);
    } else if (k === "html") el.innerHTML = v;
    else if (v === true) el.setAttribute(k, "");
    else el.setAttribute(k, String(v));
  }
  addKids(el, kids);
  return el;
}

// errorText(e): the message of a failure as text, whatever was thrown.
export const errorText = (e) => (typeof e === "string" ? e : e?.message || String(e));

// str(v): v when it is a string, else "" (for reading replies that may lack a member).
export const str = (v) => (typeof v === "string" ? v : "");

// pageHead(title, sub, ...actions): the head of a page, its title and the line under it, with the action
// buttons on the right when there are any.
export function pageHead(title, sub, ...actions) {
  return h(
    "div",
    { class: "head" },
    h("div", null, h("h1", { class: "title" }, title), h("div", { class: "sub" }, sub)),
    actions.length ? h("div", { class: "actions" }, actions) : null,
  );
}

// ---------------------------------------------------------------------------------------------------------
// Icons: outline drawings on a 24-unit grid in the current text colour; the stroke width comes from the
// style sheet (1.6 in the rail and on cards, 1.8 in buttons, 2 in the search box).

const ICONS = {
  copy: '<rect x="8.5" y="8.5" width="11.5" height="11.5" rx="2.5"/><path d="M15.5 8.5V6.5a2.5 2.5 0 0 0-2.5-2.5H6.5A2.5 2.5 0 0 0 4 6.5V13a2.5 2.5 0 0 0 2.5 2.5h2"/>',
  spark: '<path d="M10 3.5c.7 3.9 2.2 5.4 6 6-3.8.6-5.3 2.1-6 6-.7-3.9-2.2-5.4-6-6 3.8-.6 5.3-2.1 6-6z"/><path d="M18 14c.35 1.8 1.1 2.6 3 3-1.9.4-2.65 1.2-3 3-.35-1.8-1.1-2.6-3-3 1.9-.4 2.65-1.2 3-3z"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  clock: '<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>',
  x: '<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  search: '<circle cx="11" cy="11" r="6.5"/><path d="M16 16l4.5 4.5"/>',
  cake: '<path d="M4 20.5h16"/><path d="M5.5 20.5V14a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v6.5"/><path d="M5.5 16c1.1.9 2.2.9 3.25 0s2.15-.9 3.25 0 2.15.9 3.25 0 2.15-.9 3.25 0"/><path d="M12 12V9"/><path d="M12 3.5c1.3 1.5 1.3 2.8 0 3.6-1.3-.8-1.3-2.1 0-3.6z"/>',
  moon: '<path d="M19.5 14.5A8 8 0 1 1 9.5 4.5a6.5 6.5 0 0 0 10 10z"/>',
  gift: '<rect x="3.5" y="8" width="17" height="4" rx="1"/><path d="M5 12v7.5a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V12"/><path d="M12 8v12.5"/><path d="M12 8C10.6 4.6 7 4.2 7 6.3 7 7.5 8.8 8 12 8zM12 8c1.4-3.4 5-3.8 5-1.7C17 7.5 15.2 8 12 8z"/>',
  wave: '<path d="M8 13.5V7a1.5 1.5 0 0 1 3 0v4.5"/><path d="M11 11V5a1.5 1.5 0 0 1 3 0v6"/><path d="M14 11V6.5a1.5 1.5 0 0 1 3 0V13"/><path d="M17 10.5a1.5 1.5 0 0 1 3 0v4a7 7 0 0 1-7 7h-.6a6.4 6.4 0 0 1-5.2-2.7l-2.6-3.6a1.5 1.5 0 0 1 2.4-1.8L8 15"/>',
  heart: '<path d="M12 20s-7.5-4.6-7.5-10.2A4.3 4.3 0 0 1 12 7.4a4.3 4.3 0 0 1 7.5 2.4C19.5 15.4 12 20 12 20z"/>',
  star: '<path d="M12 3.5l2.6 5.4 5.9.8-4.3 4.1 1 5.8L12 16.8l-5.2 2.8 1-5.8-4.3-4.1 5.9-.8z"/>',
  ribbon: '<circle cx="12" cy="9" r="5.5"/><circle cx="12" cy="9" r="2.2"/><path d="M9 13.8L7 21l3-1.4 2 2.4 2-2.4 3 1.4-2-7.2"/>',
  sprout: '<path d="M12 21v-9.5"/><path d="M12 11.5C12 7.2 9.2 4.8 4.8 4.8c0 4.3 2.8 6.7 7.2 6.7z"/><path d="M12 14.5c0-3.7 2.4-5.9 6.4-5.9 0 3.7-2.4 5.9-6.4 5.9z"/>',
  lantern: '<path d="M12 2.5v2.5M12 19v2.5M9 5h6M9 19h6"/><ellipse cx="12" cy="12" rx="6.5" ry="7"/><path d="M12 5c-2.6 2.2-2.6 11.8 0 14M12 5c2.6 2.2 2.6 11.8 0 14"/>',
  note: '<rect x="5" y="3.5" width="14" height="17" rx="2.2"/><path d="M8.5 9h7M8.5 13h5"/>',
  trash: '<path d="M4.5 7h15"/><path d="M9.5 7V5a1 1 0 0 1 1-1h3a1 1 0 0 1 1 1v2"/><path d="M6.5 7l1 12.4A1.7 1.7 0 0 0 9.2 21h5.6a1.7 1.7 0 0 0 1.7-1.6l1-12.4"/><path d="M10 11v6M14 11v6"/>',
  merge: '<path d="M5 4v4.5a6 6 0 0 0 6 6h8"/><path d="M15.5 11l3.5 3.5-3.5 3.5"/>',
  file: '<path d="M14 3.5H7a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8.5z"/><path d="M14 3.5v5h5"/>',
  down: '<path d="M12 4v11"/><path d="M7.5 10.5L12 15l4.5-4.5"/><path d="M5 20h14"/>',
  up: '<path d="M12 20V9"/><path d="M7.5 13.5L12 9l4.5 4.5"/><path d="M5 4h14"/>',
};

const SVG_NS = "http://www.w3.org/2000/svg";

// icon(name): a new 24 x 24 SVG element holding that drawing; empty for an unknown name.
export function icon(name) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", "i");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("stroke-linejoin", "round");
  svg.setAttribute("aria-hidden", "true");
  svg.innerHTML = Object.hasOwn(ICONS, name) ? ICONS[name] : "";
  return svg;
}

// The 40 x 40 feather of empty states and finished to-do cards.
export const FEATHER =
  '<svg class="feather" viewBox="0 0 40 40" width="40" height="40" aria-hidden="true">' +
  '<path d="M11.5 29.5C9.8 20.6 16 10.6 33.5 5.8c-2 7.6-5 11.4-9.3 13.6l2.6 1C23.3 26.1 18.4 29.4 11.5 29.5z" ' +
  'fill="#fbebcf" stroke="#c47c17" stroke-width="1.4" stroke-linejoin="round"/>' +
  '<path d="M6.5 34.5L11.5 29.5C17 23.4 22.6 15.6 30 9" fill="none" stroke="#c47c17" stroke-width="1.2" stroke-linecap="round"/>' +
  "</svg>";

// emptyBox(cls, title, line, ...more): what stands in place of an empty list: the feather, a heading, a
// line (none when `line` is empty) and anything more, in a box of class `cls`.
export function emptyBox(cls, title, line, ...more) {
  const p = line ? h("p", null, line) : null;
  return h("div", { class: cls }, h("div", { html: FEATHER }), h("h3", null, title), p, more);
}

// ---------------------------------------------------------------------------------------------------------
// Notices

function toastWrap() {
  let wrap = document.getElementById("toasts");
  if (!wrap) {
    wrap = h("div", { id: "toasts", class: "toast-wrap" });
    document.body.appendChild(wrap);
  }
  return wrap;
}

// toast(msg, err): a dark notice for about 2 s, or a red one for about 4 s. Notices stack.
export function toast(msg, err = false) {
  const el = h("div", { class: err ? "toast err" : "toast", role: err ? "alert" : "status" }, String(msg));
  toastWrap().appendChild(el);
  setTimeout(() => el.classList.add("fade"), err ? 4200 : 2200);
  setTimeout(() => el.remove(), err ? 4600 : 2600);
  return el;
}

// featherAt(el): a feather floating up from the element, gone after 1.5 s.
export function featherAt(el) {
  const r = el.getBoundingClientRect();
  const f = h("div", {
    class: "feather-fly",
    html: FEATHER,
    style: { left: `${Number(r.left + r.width / 2 - 13)}px`, top: `${Number(r.top - 6)}px` },
  });
  document.body.appendChild(f);
  setTimeout(() => f.remove(), 1500);
  return f;
}

// ---------------------------------------------------------------------------------------------------------
// Pop menu: at most one open; the next click anywhere closes it.

let openPop = null;

// closePop(): closes the open pop menu. Focus that was in the menu goes back to the button that opened it.
export function closePop() {
  if (!openPop) return;
  const { el, onDoc, timer, anchor } = openPop;
  openPop = null;
  clearTimeout(timer);
  document.removeEventListener("click", onDoc);
  const hadFocus = el.contains(document.activeElement);
  el.remove();
  if (hadFocus && anchor?.isConnected) anchor.focus({ preventScroll: true });
}

// closePopIn(box): closes the open pop menu when it belongs to something inside `box` (its anchor is
// there): a menu goes with the drawer or row that opened it.
export function closePopIn(box) {
  if (openPop && (!openPop.anchor?.isConnected || box.contains(openPop.anchor))) closePop();
}

// popMenu(anchor, label, items, opts): a menu under the anchor, or above it when there is more room there;
// items are {text, run}. It stays inside the window, or inside the box of `opts.within` when given (so that
// a menu opened from a drawer's foot leaves the drawer's head free), and a list longer than that room
// scrolls under its label.
export function popMenu(anchor, label, items, opts = {}) {
  closePop();
  const list = h(
    "div",
    { class: "pop-items" },
    (items || []).map((it) =>
      h(
        "button",
        {
          class: "pop-item",
          type: "button",
          role: "menuitem",
          title: it.text,
          onclick: (ev) => {
            ev.stopPropagation();
            closePop();
            it.run?.();
          },
        },
        it.text,
      ),
    ),
  );
  const el = h("div", { class: "pop", role: "menu" }, label ? h("div", { class: "pop-label" }, label) : null, list);
  el.style.visibility = "hidden";
  document.body.appendChild(el);
  const margin = 10;
  const gap = 6;
  let lo = margin;
  let hi = window.innerHeight - margin;
  if (opts.within) {
    const w = opts.within.getBoundingClientRect();
    lo = Math.max(lo, w.top + gap);
    hi = Math.min(hi, w.bottom - gap);
  }
  const a = anchor.getBoundingClientRect();
  const natural = el.offsetHeight;
  // The room on either side of the anchor, inside the bounds.
  const below = hi - Math.max(a.bottom + gap, lo);
  const above = Math.min(a.top - gap, hi) - lo;
  let top;
  let room;
  if (natural <= below || below >= above) {
    room = Math.max(0, below);
    top = Math.max(a.bottom + gap, lo);
  } else {
    room = Math.max(0, above);
    top = Math.min(a.top - gap, hi) - Math.min(natural, room);
  }
  el.style.maxHeight = `${Number(room)}px`;
  const left = Math.min(a.left, window.innerWidth - el.offsetWidth - margin);
  el.style.top = `${Number(Math.max(0, top))}px`;
  el.style.left = `${Number(Math.max(0, left))}px`;
  el.style.visibility = "";
  // The items are a column of buttons: the arrow keys walk it, Tab too; the first takes the focus, so that
  // a menu opened from the keyboard goes on from the keyboard (and Esc closes it, back to its button).
  el.addEventListener("keydown", (ev) => {
    if (ev.key !== "ArrowDown" && ev.key !== "ArrowUp") return;
    ev.preventDefault();
    const items = [...list.children];
    const k = items.indexOf(document.activeElement);
    const next = ev.key === "ArrowDown" ? (k + 1) % items.length : (k - 1 + items.length) % items.length;
    items[next]?.focus();
  });
  const entry = { el, anchor, onDoc: () => closePop(), timer: 0 };
  // One event-loop turn later, so that the click that opened the menu does not close it again.
  entry.timer = setTimeout(() => {
    if (openPop === entry) document.addEventListener("click", entry.onDoc, { once: true });
  }, 0);
  openPop = entry;
  // Once it is the open menu, so that a box holding the focus counts it as its own.
  list.firstElementChild?.focus({ preventScroll: true });
  return el;
}

// ---------------------------------------------------------------------------------------------------------
// Dialogs

// The open dialogs, the topmost last; Esc answers the topmost as its cancel button does.
const dialogs = [];
// The boxes that hold the focus while they are open, the topmost last: the open dialogs and the drawer.
// Tab walks the topmost box round, and focus that reaches behind it anyway (a script, a click through a
// gap) is brought back; a pop menu opened from the box counts as inside it.
const holders = [];

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), iframe, [tabindex]:not([tabindex="-1"])';

function focusables(box) {
  return [...box.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

const inTop = (top, node) => top.contains(node) || Boolean(openPop?.el.contains(node));

// holdFocus(box): the box holds the focus from now on, above any that held it before; returns the
// function that lets it go.
export function holdFocus(box) {
  holders.push(box);
  return () => {
    const k = holders.indexOf(box);
    if (k >= 0) holders.splice(k, 1);
  };
}

document.addEventListener(
  "keydown",
  (ev) => {
    const top = holders.at(-1);
    if (!top || ev.key !== "Tab" || openPop?.el.contains(document.activeElement)) return;
    const all = focusables(top);
    const inside = top.contains(document.activeElement);
    if (!all.length) {
      ev.preventDefault();
      top.focus();
    } else if (ev.shiftKey && (!inside || document.activeElement === all[0] || document.activeElement === top)) {
      ev.preventDefault();
      all.at(-1).focus();
    } else if (!ev.shiftKey && (!inside || document.activeElement === all.at(-1))) {
      ev.preventDefault();
      all[0].focus();
    }
  },
  true,
);
document.addEventListener("focusin", (ev) => {
  const top = holders.at(-1);
  if (top && ev.target instanceof Node && !inTop(top, ev.target)) top.focus({ preventScroll: true });
});

// escapeTop(): what Esc closes, the topmost layer only: a dialog (as its cancel button; a question that
// must be answered stays), else the open pop menu. Returns whether there was such a layer; without one
// Esc is the drawer's.
export function escapeTop() {
  const top = dialogs.at(-1);
  if (top) {
    top.onEscape?.();
    return true;
  }
  if (openPop) {
    closePop();
    return true;
  }
  return false;
}

// modal(kids, opts): a scrim with a centred dialog box holding `kids`. `opts.cls` adds classes to the box,
// `opts.onScrim` runs on a click on the scrim itself and on Esc (nothing happens without it). The box takes the focus (a caller may give it to a field instead) and
// gives it back where it was when the dialog closes. Returns {scrim, box, close}.
export function modal(kids, opts = {}) {
  // A menu under a dialog would be a layer of its own; closing it first also gives its focus back to its
  // button, which is where the focus returns when the dialog closes.
  closePop();
  const back = document.activeElement;
  const box = h(
    "div",
    { class: opts.cls ? `dialog ${opts.cls}` : "dialog", role: "dialog", "aria-modal": "true", tabindex: "-1" },
    kids,
  );
  const scrim = h("div", { class: "modal" }, box);
  const entry = { box, onEscape: opts.onScrim };
  let release = null;
  const close = () => {
    const k = dialogs.indexOf(entry);
    if (k < 0) return;
    dialogs.splice(k, 1);
    release();
    const wasTop = k === dialogs.length;
    scrim.remove();
    if (!wasTop) return;
    const under = holders.at(-1);
    if (back instanceof HTMLElement && back.isConnected && (!under || under.contains(back))) back.focus({ preventScroll: true });
    else under?.focus({ preventScroll: true });
  };
  scrim.addEventListener("click", (ev) => {
    if (ev.target === scrim) opts.onScrim?.();
  });
  dialogs.push(entry);
  release = holdFocus(box);
  document.body.appendChild(scrim);
  box.focus({ preventScroll: true });
  return { scrim, box, close };
}

// confirmBox(title, text, okText, danger): resolves true for the OK button, false for 算了 or the scrim.
export function confirmBox(title, text, okText = "确定", danger = false) {
  return new Promise((resolve) => {
    let m = null;
    const finish = (v) => {
      m.close();
      resolve(v);
    };
    m = modal(
      [
        h("h3", null, title),
        h("p", { class: "muted" }, text),
        h(
          "div",
          { class: "actions" },
          h("button", { class: "btn ghost", type: "button", onclick: () => finish(false) }, "算了"),
          h("button", { class: danger ? "btn primary" : "btn yolk", type: "button", onclick: () => finish(true) }, okText),
        ),
      ],
      { onScrim: () => finish(false) },
    );
  });
}

// choiceBox(title, text, options, rememberText): one button per option {text, value, cls}; resolves
// {value, remember}. A click on the scrim resolves value null.
export function choiceBox(title, text, options, rememberText = "") {
  return new Promise((resolve) => {
    let m = null;
    const box = rememberText ? h("input", { type: "checkbox" }) : null;
    const finish = (value) => {
      m.close();
      resolve({ value, remember: value === null ? false : Boolean(box?.checked) });
    };
    m = modal(
      [
        h("h3", null, title),
        h("p", { class: "muted keep-lines" }, text),
        box ? h("label", { class: "remember" }, box, rememberText) : null,
        h(
          "div",
          { class: "actions" },
          (options || []).map((o) =>
            h("button", { class: `btn ${o.cls || "ghost"}`, type: "button", onclick: () => finish(o.value) }, o.text),
          ),
        ),
      ],
      { onScrim: () => finish(null) },
    );
  });
}

// The two legal documents, complete pages of their own, shown in a framed dialog over whatever asked.
export const LEGAL = {
  agreement: ["用户协议", "legal/agreement.html"],
  privacy: ["隐私说明", "legal/privacy.html"],
};

// showLegal(which): the dialog of one document ("agreement" or "privacy"); 关闭, the scrim or Esc close it.
export function showLegal(which) {
  const [title, src] = LEGAL[which] || LEGAL.agreement;
  let m = null;
  const frame = h("iframe", { class: "legal-frame", src, title });
  // Keys pressed in the document go to the frame's own page, not to ours: Esc there closes the dialog too
  // (for each page the frame shows, the agreement's link to the privacy statement included).
  frame.addEventListener("load", () => {
    frame.contentDocument?.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape") m.close();
    });
  });
  m = modal(
    [
      h("h3", null, title),
      frame,
      h("div", { class: "actions" }, h("button", { class: "btn ghost", type: "button", onclick: () => m.close() }, "关闭")),
    ],
    { cls: "legal", onScrim: () => m.close() },
  );
  return m;
}

// legalLinks(): the two documents as links, each opening its dialog.
export function legalLinks() {
  return h(
    "span",
    { class: "legal-links" },
    Object.entries(LEGAL).map(([key, [title]]) =>
      h("button", { class: "link", type: "button", "data-legal": key, onclick: () => showLegal(key) }, `《${title}》`),
    ),
  );
}

// ---------------------------------------------------------------------------------------------------------
// Names and formatters

export const TIER = { S: "铁杆", A: "熟客", B: "面熟", C: "新来" };

export const PLAT = {
  douyin: "抖音",
  kuaishou: "快手",
  bili: "B站",
  shipinhao: "视频号",
  xiaohongshu: "小红书",
  unknown: "未知",
};

// The platform's display name, or the key itself when it is not in the table.
export function platName(key) {
  return Object.hasOwn(PLAT, key) ? PLAT[key] : String(key ?? "");
}

// initial(name): the character inside a seal. The first common CJK character of the trimmed name, else its
// first code point in upper case (a whole emoji, never half of one); "?" for a blank name.
export function initial(name) {
  const s = String(name ?? "").trim();
  if (!s) return "?";
  const cjk = s.match(/[\u4e00-\u9fa5]/);
  if (cjk) return cjk[0];
  const first = s.codePointAt(0);
  return String.fromCodePoint(first).toUpperCase();
}

function missing(v) {
  return v === null || v === undefined || (typeof v === "number" && Number.isNaN(v));
}

// ago(days): how long ago someone came.
export function ago(days) {
  if (missing(days)) return "没来过";
  const d = Number(days);
  if (!Number.isFinite(d)) return d > 0 ? "很久以前" : "没来过";
  if (d <= 0) return "今天";
  if (d === 1) return "昨天";
  if (d < 30) return `${d} 天前`;
  if (d < 365) return `${Math.floor(d / 30)} 个月前`;
  return "很久以前";
}

// One formatter for every amount: toLocaleString with options builds a new one at each call, which a long
// list's scrolling paid for on every row drawn. The texts are the same.
const wholeYuan = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 0 });

// money(v, show): an amount of yuan for display (the caller adds 元). Small gifts never read as 0.
export function money(v, show = true) {
  if (show === false || missing(v)) return "—";
  const n = Number(v);
  if (!Number.isFinite(n)) return "—";
  if (n >= 100000) return `${Math.round(n / 1e4)} 万`;
  if (n >= 10000) return `${(n / 1e4).toFixed(1)} 万`;
  if (n > 0 && n < 10) return String(Math.round(n * 10) / 10);
  return wholeYuan.format(Math.round(n) || 0);
}

// seal(tier, name, cls): the round seal that stands for a person.
export function seal(tier, name, cls = "") {
  const t = tier || "C";
  return h("span", { class: cls ? `seal ${t} ${cls}` : `seal ${t}` }, initial(name));
}

// ---------------------------------------------------------------------------------------------------------
// Long lists

// The rows of a long list are all the same height, so that the list can stand at its whole height and
// draw only the rows in view (and a few on either side) as `scroller` moves: a big streamer's fifty
// thousand people cost no more to show or scroll than a page of them. Each row keeps its place and its
// reply order, in the layout and in the document; `aria-setsize` and `aria-posinset` say where it stands.
const OVERDRAW = 4;

// windowedRows(scroller, box, rows, make, opts): puts the windowed list of `rows` into `box` and draws the
// rows in view with `make(row, index)`. `opts.rowHeight` is the rows' height in px, `opts.cls` more classes
// of the list, `opts.scope` the scope of the page it is on (state.js): its listeners on the scroller and
// the window, which hold every row, end when that page is left. Returns {stop, remove}: `stop()` ends its
// listening sooner (a new list on the same page); `remove(row)` takes one entry out of the list and moves
// the rows after it up, drawing no more than the one row that comes into view, and resolves the number of
// entries left.
export function windowedRows(scroller, box, rows, make, opts = {}) {
  const rowH = opts.rowHeight;
  let n = rows.length;
  const cls = opts.cls ? `people windowed ${opts.cls}` : "people windowed";
  const people = h("div", { class: cls, role: "list", style: { height: `${n * rowH}px`, "--row-h": `${rowH}px` } });
  box.replaceChildren(people);
  let from = 0;
  let to = 0;
  let first = true;
  const place = (el, i) => {
    el.setAttribute("aria-posinset", String(i + 1));
    el.style.top = `${i * rowH}px`;
    el.classList.toggle("first", i === 0);
  };
  const build = (i, k) => {
    const el = make(rows[i], i);
    el.setAttribute("role", "listitem");
    el.setAttribute("aria-setsize", String(n));
    place(el, i);
    // The entry movement runs for the rows of a new reply, top of the view first; rows that come into
    // view by scrolling are simply there.
    if (first) el.style.animationDelay = `${Math.min(k, 14) * 25}ms`;
    else el.classList.add("still");
    return el;
  };
  const paint = () => {
    if (!people.isConnected) return stop();
    const top = scroller.getBoundingClientRect().top - people.getBoundingClientRect().top;
    const a = Math.max(0, Math.min(n, Math.floor(top / rowH) - OVERDRAW));
    const b = Math.max(a, Math.min(n, Math.ceil((top + scroller.clientHeight) / rowH) + OVERDRAW));
    if (a === from && b === to) return;
    if (b <= from || a >= to) {
      const kids = [];
      for (let i = a; i < b; i++) kids.push(build(i, i - a));
      people.replaceChildren(...kids);
    } else {
      // The rows drawn are from..to, in order: drop those now out of view, add the new ones at either end.
      for (let i = from; i < a; i++) people.firstElementChild?.remove();
      for (let i = b; i < to; i++) people.lastElementChild?.remove();
      const head = [];
      for (let i = a; i < from; i++) head.push(build(i, i - a));
      people.prepend(...head);
      const tail = [];
      for (let i = Math.max(to, a); i < b; i++) tail.push(build(i, i - a));
      people.append(...tail);
    }
    from = a;
    to = b;
    first = false;
  };
  let offs = [];
  const stop = () => {
    for (const off of offs) off();
    offs = [];
  };
  const remove = (row) => {
    const i = rows.indexOf(row);
    if (i < 0) return n;
    rows.splice(i, 1);
    n = rows.length;
    people.style.height = `${n * rowH}px`;
    // The drawn rows are entries from..to-1 in order; those after the removed one move up by one place.
    const at0 = from;
    [...people.children].forEach((el, j) => {
      const at = at0 + j;
      if (at === i) el.remove();
      else if (at > i) place(el, at - 1);
    });
    if (i < from) from -= 1;
    if (i < to) to -= 1;
    for (const el of people.children) el.setAttribute("aria-setsize", String(n));
    paint();
    return n;
  };
  const listen = (target, type, opts_) => {
    if (opts.scope) return opts.scope.listen(target, type, paint, opts_);
    target.addEventListener(type, paint, opts_);
    return () => target.removeEventListener(type, paint, opts_);
  };
  offs = [listen(scroller, "scroll", { passive: true }), listen(window, "resize")];
  paint();
  return { stop, remove };
}
