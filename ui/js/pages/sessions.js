// The sessions page: the recorded live sessions as cards, and one session's figures, its activity curve
// and its top givers, where the streamer copies in the figures that only the platform's back office knows.
//
// Times are always those of Asia/Shanghai, whatever the computer's own zone.

import { call } from "../bridge.js";
import { state, go, pageScope } from "../state.js";
import { h, toast, platName, money, errorText, str, pageHead, emptyBox } from "../ui.js";
import { panel } from "../live.js";

const showMoney = () => state.info?.settings?.show_money !== false;

// The seven figures of a session, in display order: key, label, unit.
const FIGURES = [
  ["entries", "场观", "人次"],
  ["acu", "平均在线", ""],
  ["avg_stay", "人均停留", "分钟"],
  ["interact_rate", "互动率", "%"],
  ["pay_rate", "付费率", "%"],
  ["follow_rate", "关注/点赞转化", "%"],
  ["yuan", "收到的心意", "元"],
];

// hourCycle h23, not hour12 false, which can print midnight as "24:05".
const CLOCK = new Intl.DateTimeFormat("zh-CN", {
  timeZone: "Asia/Shanghai",
  month: "numeric",
  day: "numeric",
  weekday: "short",
  hour: "2-digit",
  minute: "2-digit",
  hourCycle: "h23",
});

// {day: "5月20日", weekday: "三", time: "07:30"} of a time in Unix seconds; dashes when it is unreadable.
export function when(secs) {
  const t = Number(secs);
  if (secs === null || secs === undefined || !Number.isFinite(t)) return { day: "—", weekday: "—", time: "—" };
  const p = {};
  for (const part of CLOCK.formatToParts(new Date(t * 1000))) p[part.type] = part.value;
  return { day: `${p.month}月${p.day}日`, weekday: str(p.weekday).replace("周", ""), time: `${p.hour}:${p.minute}` };
}

// Hours of a session to one decimal: 95 minutes → 1.6.
export function hoursOf(minutes) {
  const m = Number(minutes);
  return Number.isFinite(m) ? Math.round((m / 60) * 10) / 10 : 0;
}

const num = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};

// The activity curve as the markup of a 1000 × 150 drawing: a line of chats per minute, bars of yuan at
// their minutes, and a base line. Every number is coerced before it goes into the markup.
export function curveMarkup(points) {
  const pts = (Array.isArray(points) ? points : []).map((p) =>
    Array.isArray(p) ? [num(p[0]), num(p[1]), num(p[2])] : [0, 0, 0],
  );
  const maxM = Math.max(1, ...pts.map((p) => p[0]));
  const maxC = Math.max(1, ...pts.map((p) => p[1]));
  const maxY = Math.max(1, ...pts.map((p) => p[2]));
  const x = (m) => (m / maxM) * 1000;
  const y = (c) => 150 - 18 - (c / maxC) * 120;
  const path = pts.map((p, i) => `${i ? "L" : "M"}${x(p[0]).toFixed(1)} ${y(p[1]).toFixed(1)}`).join(" ");
  const bars = pts
    .filter((p) => p[2] > 0)
    .map((p) => {
      const hgt = (p[2] / maxY) * 50;
      return (
        `<rect class="gift" x="${(x(p[0]) - 2).toFixed(1)}" y="${(134 - hgt).toFixed(1)}" width="4" ` +
        `height="${hgt.toFixed(1)}" rx="1.5"/>`
      );
    })
    .join("");
  return (
    '<svg class="curve" viewBox="0 0 1000 150" preserveAspectRatio="none" aria-hidden="true">' +
    '<line class="base" x1="0" y1="134" x2="1000" y2="134"/>' +
    bars +
    `<path class="chats" d="${path}"/>` +
    "</svg>"
  );
}

export async function render(main, opts = {}) {
  if (opts && opts.seq !== undefined && opts.seq !== null) return drawOne(main, opts.seq);
  return drawList(main);
}

// ---------------------------------------------------------------------------------------------------------
// The list

async function drawList(main) {
  const scope = pageScope();
  const page = h("div", { class: "page sessions" });
  main.appendChild(page);
  const reply = await call("sessions.list");
  const rows = Array.isArray(reply?.rows) ? reply.rows : [];

  page.appendChild(pageHead("直播", "每一场的数字。能从弹幕里算的软件先估一个，平台后台才有的你抄进来。"));
  page.appendChild(panel(scope));

  // When a collection stops, the finished session appears: the list is drawn again, once, if still shown.
  scope.listen(
    document,
    "qw:live-stopped",
    () => {
      if (page.isConnected) go("sessions");
    },
    { once: true },
  );

  if (!rows.length) {
    page.appendChild(emptyBox("card empty", "还没有场次", "开播时打开收弹幕，下播后这里就有一场。"));
    return;
  }
  const moneyShown = showMoney();
  page.appendChild(
    h(
      "div",
      { class: "sessions-grid" },
      rows.map((r, i) => {
        const w = when(r?.start);
        const fig = (v, k) => h("div", { class: "fig" }, h("div", { class: "v" }, v), h("div", { class: "k" }, k));
        return h(
          "div",
          {
            class: "session-card",
            role: "button",
            tabindex: "0",
            style: { animationDelay: `${Math.min(i, 12) * 35}ms` },
            onclick: () => go("sessions", { seq: r?.seq }),
            onkeydown: (ev) => {
              if (ev.key === "Enter") go("sessions", { seq: r?.seq });
            },
          },
          h("div", { class: "s-day" }, `${w.day} 周${w.weekday}`),
          h("div", { class: "s-line" }, `${w.time} 开播 · ${hoursOf(r?.minutes)} 小时 · ${platName(r?.platform)}`),
          h(
            "div",
            { class: "s-figs" },
            fig(r?.entries === null || r?.entries === undefined ? "—" : String(r.entries), "场观"),
            fig(String(num(r?.chat_people)), "说过话"),
            moneyShown ? fig(money(r?.yuan), "心意（元）") : null,
          ),
        );
      }),
    ),
  );
}

// ---------------------------------------------------------------------------------------------------------
// One session

async function drawOne(main, seq) {
  const page = h("div", { class: "page session" });
  main.appendChild(page);
  const reply = await call("sessions.get", { seq });
  fillOne(page, seq, reply);
}

function figureText(key, unit, value, moneyShown) {
  if (value === null || value === undefined) return "—";
  const v = key === "yuan" ? money(value, moneyShown) : String(value);
  return unit && v !== "—" ? `${v} ${unit}` : v;
}

function fillOne(page, seq, reply) {
  const s = reply?.session && typeof reply.session === "object" ? reply.session : {};
  const d = reply?.diag && typeof reply.diag === "object" ? reply.diag : {};
  const w = when(s.start);
  const minutes = num(d.minutes);
  const metrics = d.metrics && typeof d.metrics === "object" ? d.metrics : {};
  const moneyShown = showMoney();

  const back = () => {
    const nav = document.querySelector('.rail .nav[data-page="sessions"]');
    if (nav) nav.click();
    else go("sessions");
  };

  const cells = FIGURES.map(([key, label, unit]) => {
    const m = metrics[key] && typeof metrics[key] === "object" ? metrics[key] : {};
    const source = str(m.source);
    const manual = source === "主播填";
    const input = h("input", {
      type: "text",
      inputmode: "decimal",
      placeholder: manual ? "改一下" : "从平台后台抄",
      value: manual && m.value !== null && m.value !== undefined ? String(m.value) : "",
      "aria-label": label,
    });
    // On leaving the field, not on every key.
    input.addEventListener("change", async () => {
      const typed = input.value;
      let r;
      try {
        r = await call("sessions.manual", { seq, values: { [key]: typed } });
      } catch (e) {
        return toast(errorText(e), true);
      }
      toast(typed === "" ? "清掉了，用回软件估算" : "记下了");
      if (page.isConnected) fillOne(page, seq, r);
    });
    return h(
      "div",
      { class: "cell", "data-key": key },
      h(
        "div",
        { class: "k" },
        label,
        source ? h("span", { class: manual ? "badge manual" : "badge estimate" }, source) : null,
      ),
      h("div", { class: "v" }, figureText(key, unit, m.value, moneyShown)),
      input,
    );
  });

  const curve = Array.isArray(d.curve) ? d.curve : [];
  const givers = Array.isArray(d.top_givers) ? d.top_givers : [];

  const parts = [
    pageHead(
      `${w.day} 这一场`,
      `${w.time} 开播，播了 ${minutes} 分钟 · ${platName(s.platform)}`,
      h("button", { class: "btn ghost", type: "button", onclick: back }, "‹ 回到所有场次"),
    ),
    h("div", { class: "cells" }, cells),
    curve.length
      ? h(
          "div",
          { class: "card curve-card" },
          h("h3", null, "这一场的热闹程度"),
          h("div", { class: "muted small" }, "线：每分钟弹幕　柱：收到心意的时刻"),
          h("div", { class: "curve-box", html: curveMarkup(curve) }),
          h("div", { class: "curve-foot" }, h("span", null, "开播"), h("span", null, `${minutes} 分钟`)),
        )
      : null,
    givers.length
      ? h(
          "div",
          { class: "card givers" },
          h("h3", null, "这一场谢谢他们"),
          givers.map((g, i) =>
            h(
              "div",
              { class: "giver" },
              h("span", null, `${i + 1}. ${str(g?.nick)}`),
              moneyShown ? h("span", { class: "amount" }, `${money(g?.yuan)} 元`) : null,
            ),
          ),
        )
      : null,
  ];
  // Element.replaceChildren would write a missing part as the text "null".
  page.replaceChildren(...parts.filter(Boolean));
}
