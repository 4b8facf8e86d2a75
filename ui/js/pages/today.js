// The today page: the business day's small things to do for fans, one card each with a ready message on
// ruled letter paper that the streamer can edit, copy, have rewritten, put off or mark as done, and a side
// column with the fans who came today and the items held back.
//
// The list is built by the program; this page only shows it and reports what the streamer did. Every
// action works on the letter's trimmed text as it stands. Program data only ever becomes text.

import { call, copy } from "../bridge.js";
import { refreshInfo, go, pageScope } from "../state.js";
import { h, icon, toast, featherAt, popMenu, TIER, platName, money, seal, errorText, str, emptyBox } from "../ui.js";
import { openFan } from "./fans.js";

// Occasion → [icon, colour class, name]. An occasion not listed gets the note icon and its own key.
const OCCASIONS = {
  birthday_soon: ["cake", "birthday", "生日快到了"],
  birthday_today: ["cake", "birthday", "今天生日"],
  churn_warn: ["moon", "cold", "该问候了"],
  churn_lost: ["moon", "cold", "很久没来"],
  big_gift_thanks: ["gift", "gift", "谢谢心意"],
  milestone: ["ribbon", "warm", "纪念日"],
  welcome_back: ["wave", "warm", "回来了"],
  revisit: ["wave", "", "这两天会来"],
  after_stream: ["heart", "warm", "下播说一句"],
  daily_care: ["heart", "", "日常问候"],
  stage_up: ["star", "gift", "关系近了"],
  rising: ["sprout", "warm", "新来常来"],
  new_regular: ["note", "", "记下新面孔"],
  festival: ["lantern", "birthday", "节日问候"],
};

export function occasionOf(key) {
  const o = Object.hasOwn(OCCASIONS, key) ? OCCASIONS[key] : ["note", "", String(key ?? "")];
  return { icon: o[0], cls: o[1], name: o[2] };
}

// The ways of getting in touch offered by 做完了, after the item's own channel.
export const CHANNELS = ["私信", "发语音", "语音电话", "直播里说", "粉丝群"];

const SNOOZES = [
  ["明天再说", 1],
  ["三天后", 3],
  ["一周后", 7],
  ["这阵子都不用", 30],
];


// Counts the use of a button; the reply and failures do not matter.
function countUse(name) {
  call("usage.click", { name }).catch(() => {});
}

// ---------------------------------------------------------------------------------------------------------
// Pure helpers (exported for the page tests)

// The title without the shown name in front of it: "陈哥 三天没来了" → "三天没来了".
export function titleLine(title, name) {
  const t = str(title);
  if (name && t.startsWith(name)) return t.slice(name.length).trim();
  return t;
}

// The AI prompt with the first occurrence of the unedited script replaced by the current text. Done with
// indexOf and slice: String.replace would read "$&" and its kin in the user's own text.
export function promptWith(prompt, script, current) {
  const p = str(prompt);
  const s = str(script);
  const i = s ? p.indexOf(s) : -1;
  return i < 0 ? p : p.slice(0, i) + current + p.slice(i + s.length);
}

const LIST_MARK = /^(?:\d+[.、)）]|[-*•]|版本\s*\d+\s*[:：])\s*/u;

// The AI's answer as at most three suggestions: one per line, without list marks and enclosing quotes,
// lines of three characters or fewer dropped.
export function suggestionsOf(reply) {
  const out = [];
  for (const raw of str(reply).split(/[\r\n]+/)) {
    let s = raw.trim().replace(LIST_MARK, "");
    s = s.replace(/^["“「]/u, "").trimEnd().replace(/["”」]$/u, "").trim();
    if ([...s].length <= 3) continue;
    out.push(s);
    if (out.length === 3) break;
  }
  return out;
}

export function snoozeSay(days) {
  if (days >= 30) return "好，这阵子不提他了";
  if (days === 1) return "好，明天再提醒";
  return `好，${days} 天后再提醒`;
}

function leadLine(shown, total) {
  if (shown === 0) return "今天没有要特别照顾的人。";
  if (total > shown) return `先做下面这 ${shown} 件就好，其余 ${total - shown} 件不急。`;
  return `今天有 ${shown} 件和粉丝有关的小事。`;
}

// ---------------------------------------------------------------------------------------------------------
// The progress ring

const R = 24;
const C = 2 * Math.PI * R;

function ringMarkup() {
  return (
    '<svg class="ring" viewBox="0 0 58 58" width="58" height="58" aria-hidden="true">' +
    `<circle class="track" cx="29" cy="29" r="${R}"/>` +
    `<circle class="bar" cx="29" cy="29" r="${R}" stroke-dasharray="${C.toFixed(2)}" stroke-dashoffset="${C.toFixed(2)}"/>` +
    "</svg>"
  );
}

function makeRing() {
  const drawing = h("div", { class: "ring-box", html: ringMarkup() });
  const count = h("div", { class: "ring-text" });
  const el = h("div", { class: "ring-wrap" }, drawing, h("div", null, count, h("div", { class: "ring-label" }, "今天做完的")));
  const progress = { total: 0, done: 0 };
  const draw = () => {
    const total = Math.max(0, Number(progress.total) || 0);
    const done = Math.max(0, Number(progress.done) || 0);
    const p = total > 0 ? Math.min(1, done / total) : 0;
    drawing.querySelector(".bar").setAttribute("stroke-dashoffset", (C * (1 - p)).toFixed(2));
    count.textContent = `${done} / ${total}`;
  };
  return { el, progress, draw };
}

// ---------------------------------------------------------------------------------------------------------
// Drawing

export async function render(main) {
  const scope = pageScope();
  const page = h("div", { class: "page today" }, h("div", { class: "skeleton" }), h("div", { class: "skeleton" }));
  main.appendChild(page);
  const [info, list] = await Promise.all([refreshInfo(), call("today.list", { limit: 6 })]);
  page.replaceChildren();

  const items = Array.isArray(list?.items) ? list.items : [];
  const doneToday = Number(list?.done_today) || 0;
  const settings = info?.settings || {};
  const ai = settings.ai || {};
  const aiReady = Boolean(str(ai.key) && str(ai.model) && str(ai.base_url));
  const showMoney = list?.show_money !== false;

  // Head: the business day, the count line and the ring.
  const [, m, d] = str(info?.today).split("-");
  const lead = h("div", { class: "lead" });
  const ring = makeRing();
  page.appendChild(
    h(
      "div",
      { class: "today-head" },
      h(
        "div",
        null,
        h(
          "div",
          { class: "today-date" },
          h("span", { class: "date" }, `${Number(m) || "?"}月${Number(d) || "?"}日`),
          h("div", null, h("div", { class: "weekday" }, `周${str(info?.weekday)}`), h("div", { class: "bizday" }, "营业日")),
        ),
        lead,
      ),
      ring.el,
    ),
  );

  const tasks = h("div", { class: "tasks" });
  const side = h("div", { class: "side" });
  page.appendChild(h("div", { class: "today-grid" }, tasks, side));

  const ctx = { aiReady, tasks, ring, scope, leftEmpty: () => emptyIfDone(tasks) };

  const fill = (reply) => {
    const shown = Array.isArray(reply?.items) ? reply.items : [];
    lead.textContent = leadLine(shown.length, Number(reply?.total) || 0);
    ring.progress.total = shown.length + (Number(reply?.done_today) || 0);
    ring.progress.done = Number(reply?.done_today) || 0;
    ring.draw();
    tasks.replaceChildren();
    if (info?.has_templates === false) {
      tasks.appendChild(
        h(
          "div",
          { class: "card notice" },
          "话术库还没下载，现在给的是最朴素的几句。等话术库下载下来，这些话会自己换成更多、更贴心的说法。",
        ),
      );
    }
    if (!shown.length) tasks.appendChild(emptyState());
    shown.forEach((item, i) => tasks.appendChild(card(item, i, ctx)));
  };
  fill({ items, total: list?.total, done_today: doneToday });

  side.appendChild(seenCard(list?.seen_today, showMoney));
  const rest = restCard(list?.rest, async (btn) => {
    btn.disabled = true;
    try {
      const all = await call("today.list", { limit: 200 });
      fill(all);
      const next = restCard(all?.rest, null);
      if (next) rest.replaceWith(next);
      else rest.remove();
    } catch (e) {
      btn.disabled = false;
      toast(errorText(e), true);
    }
  });
  if (rest) side.appendChild(rest);
  side.appendChild(
    h(
      "div",
      { class: "card ways-card" },
      h("h3", null, "三种写法"),
      h(
        "p",
        { class: "muted small" },
        "直接用下面的话；或者点「复制给豆包」让免费的 AI 帮你改得更像你；",
        aiReady ? "也可以点「AI 改一改」。" : "想一键改，可以在设置里接上自己的 AI。",
      ),
    ),
  );
}

function emptyState() {
  return emptyBox(
    "card empty",
    "今天都照顾到了",
    "下了播记得看看今天来过谁。",
    h("button", { class: "btn", type: "button", onclick: () => go("fans") }, "去看看粉丝"),
  );
}

// Once the last card has left, the list says so.
function emptyIfDone(tasks) {
  if (!tasks.isConnected || tasks.querySelector(".task:not(.leaving)") || tasks.querySelector(".empty")) return;
  tasks.appendChild(emptyState());
}

function seenCard(rows, showMoney) {
  const people = Array.isArray(rows) ? rows : [];
  return h(
    "div",
    { class: "card seen-today" },
    h("h3", null, "今天来过的", h("span", { class: "count" }, `${people.length} 位`)),
    people.length
      ? h(
          "div",
          { class: "chips" },
          people.slice(0, 24).map((p) => {
            const tier = Object.hasOwn(TIER, p?.tier) ? p.tier : "C";
            const title = TIER[tier] + (showMoney ? ` · 今天 ${money(p?.yuan)}` : "");
            return h(
              "button",
              { class: "chip person", type: "button", title, onclick: () => openFan(str(p?.id)) },
              seal(tier, str(p?.call)),
              str(p?.call),
            );
          }),
        )
      : h("p", { class: "muted small" }, "开播后，来过的人会出现在这里。"),
  );
}

// The held-back items per occasion, or null when nothing is held back. `expand(button)` shows them all.
function restCard(rest, expand) {
  const entries = rest && typeof rest === "object" && !Array.isArray(rest) ? Object.entries(rest) : [];
  if (!entries.length) return null;
  let btn = null;
  if (expand) {
    btn = h("button", { class: "btn sm", type: "button", onclick: () => expand(btn) }, "都展开看看");
  }
  return h(
    "div",
    { class: "card rest-card" },
    h("h3", null, "排在后面的", h("span", { class: "count" }, "不急")),
    entries.map(([occ, n]) => h("div", { class: "rest-row" }, h("span", null, occasionOf(occ).name), h("b", null, String(n)))),
    btn ? h("div", { class: "rest-more" }, btn) : null,
  );
}

// ---------------------------------------------------------------------------------------------------------
// One card

function card(item, index, ctx) {
  const isFile = item?.key === "file";
  const fan = item?.fan && typeof item.fan === "object" ? item.fan : {};
  const tier = isFile ? "C" : Object.hasOwn(TIER, fan.tier) ? fan.tier : "C";
  const name = str(fan.call_shown) || str(item?.nick);
  const script = str(item?.script);
  const occ = occasionOf(item?.occasion);
  const fanId = str(item?.fan_id);

  const sealEl = isFile ? seal("C", "新") : seal(tier, name);
  const nameEl = h(
    "span",
    { class: fanId ? "name open" : "name", title: name, role: fanId ? "button" : null, tabindex: fanId ? "0" : null },
    name,
  );
  if (fanId) {
    nameEl.addEventListener("click", () => openFan(fanId));
    nameEl.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") openFan(fanId);
    });
  }

  const letterText = h("div", { class: "letter-text", contenteditable: "plaintext-only", spellcheck: "false" }, script);
  const edited = h("span", { class: "tag edited" }, "改过了");
  const current = () => (letterText.innerText ?? letterText.textContent ?? "").trim();
  const markEdited = () => edited.classList.toggle("on", current() !== script.trim());
  letterText.addEventListener("input", markEdited);
  const setText = (t) => {
    letterText.textContent = t;
    markEdited();
  };

  const sugs = h("div", { class: "sugs" });
  const el = h("div", { class: `task ${tier}`, style: { animationDelay: `${Math.min(index, 8) * 60}ms` } });

  // One action at a time per card: a second click while a call runs does nothing.
  let busy = false;
  const once = async (fn) => {
    if (busy) return;
    busy = true;
    try {
      await fn();
    } finally {
      busy = false;
    }
  };

  const leave = (msg) => {
    el.style.height = `${el.offsetHeight}px`;
    featherAt(sealEl);
    el.classList.add("leaving");
    ctx.scope.timeout(() => el.classList.add("gone"), 380);
    ctx.scope.timeout(() => {
      el.remove();
      ctx.leftEmpty();
    }, 900);
    toast(msg);
  };

  const copyBtn = h(
    "button",
    {
      class: "btn sm",
      type: "button",
      onclick: async () => {
        const ok = await copy(current());
        if (!ok) return toast("没能复制，请选中文字手动复制", true);
        if (isFile) return toast("已复制");
        countUse("copy");
        toast(`这句已复制，去平台里粘贴发给${name}`);
      },
    },
    icon("copy"),
    "复制这句",
  );

  let actions;
  if (isFile) {
    const sid = item?.seen_sid;
    actions = [
      copyBtn,
      h("span", { class: "spacer" }),
      h(
        "button",
        {
          class: "btn sm ghost",
          type: "button",
          onclick: () =>
            once(async () => {
              try {
                await call("seen.dismiss", { sid });
              } catch (e) {
                return toast(errorText(e), true);
              }
              leave("好的，不再提醒这个人");
            }),
        },
        "不用记",
      ),
      h(
        "button",
        {
          class: "btn sm yolk",
          type: "button",
          onclick: () =>
            once(async () => {
              let reply;
              try {
                reply = await call("seen.file", { sid });
              } catch (e) {
                return toast(errorText(e), true);
              }
              leave("记下来了，补一下称呼吧");
              const id = str(reply?.fan?.id);
              if (id) openFan(id);
            }),
        },
        icon("plus"),
        "记下来",
      ),
    ];
  } else {
    const aiBtn = ctx.aiReady
      ? h(
          "button",
          { class: "btn sm ghost", type: "button", onclick: () => polish() },
          icon("spark"),
          "AI 改一改",
        )
      : null;
    const polish = async () => {
      aiBtn.disabled = true;
      sugs.replaceChildren(h("div", { class: "muted small" }, "AI 正在想…"));
      countUse("ai_polish");
      try {
        const reply = await call("ai.polish", { prompt: promptWith(item?.ai_prompt, script, current()) });
        const lines = suggestionsOf(reply?.text);
        sugs.replaceChildren(
          ...lines.map((s) =>
            h(
              "button",
              {
                class: "sug",
                type: "button",
                onclick: () => {
                  setText(s);
                  sugs.replaceChildren();
                },
              },
              s,
            ),
          ),
        );
        if (!lines.length) sugs.replaceChildren(h("div", { class: "muted small" }, "AI 这次没给出能用的句子，再试一次吧"));
      } catch (e) {
        sugs.replaceChildren();
        toast(errorText(e), true);
      } finally {
        aiBtn.disabled = false;
      }
    };

    const snooze = (days) =>
      once(async () => {
        try {
          await call("today.snooze", { fan_id: fanId, key: str(item?.key), days });
        } catch (e) {
          return toast(errorText(e), true);
        }
        ctx.ring.progress.total -= 1;
        ctx.ring.draw();
        leave(snoozeSay(days));
      });

    const done = (how) =>
      once(async () => {
        try {
          await call("today.done", {
            fan_id: fanId,
            key: str(item?.key),
            occasion: str(item?.occasion),
            how,
            template_id: str(item?.template_id),
            text: current(),
            filled: script,
          });
        } catch (e) {
          return toast(errorText(e), true);
        }
        ctx.ring.progress.done += 1;
        ctx.ring.draw();
        leave(`记下了：${how}联系了${name}`);
      });

    const channel = str(item?.channel);
    const ways = [channel, ...CHANNELS.filter((c) => c !== channel)].filter(Boolean);

    actions = [
      copyBtn,
      h(
        "button",
        {
          class: "btn sm ghost",
          type: "button",
          title: "把提示词和他的要点一起复制，粘到豆包、千问或 DeepSeek 里",
          onclick: async () => {
            const ok = await copy(promptWith(item?.ai_prompt, script, current()));
            if (!ok) return toast("没能复制，请选中文字手动复制", true);
            countUse("copy_doubao");
            toast("提示词已复制：打开豆包，粘贴发送就行");
          },
        },
        icon("spark"),
        "复制给豆包",
      ),
      aiBtn,
      h("span", { class: "spacer" }),
      h(
        "button",
        {
          class: "btn sm ghost",
          type: "button",
          onclick: (ev) =>
            popMenu(
              ev.currentTarget,
              "先放一放",
              SNOOZES.map(([t, days]) => ({ text: t, run: () => snooze(days) })),
            ),
        },
        icon("clock"),
        "先不管",
      ),
      h(
        "button",
        {
          class: "btn sm yolk",
          type: "button",
          onclick: (ev) =>
            popMenu(
              ev.currentTarget,
              "用什么方式联系的？",
              ways.map((how) => ({ text: how, run: () => done(how) })),
            ),
        },
        icon("check"),
        "做完了",
      ),
    ];
  }

  const myLast = str(item?.my_last);
  // Element.append would write a missing part as the text "null"; only the parts that exist go in.
  const parts = [
    h(
      "div",
      { class: "task-top" },
      sealEl,
      h(
        "div",
        { class: "who" },
        h(
          "div",
          { class: "rowline" },
          nameEl,
          isFile ? null : h("span", { class: `chip ${tier}` }, str(fan.tier_label) || TIER[tier]),
          !isFile && str(fan.stage) ? h("span", { class: "chip" }, str(fan.stage)) : null,
          h("span", { class: "chip ghost" }, platName(item?.platform)),
        ),
        h("div", { class: "title-line" }, titleLine(item?.title, name)),
      ),
      h("span", { class: occ.cls ? `occ ${occ.cls}` : "occ", title: occ.name }, icon(occ.icon)),
    ),
    h("div", { class: "how" }, h("span", { class: "how-label" }, "怎么做"), str(item?.action)),
    h("div", { class: "letter" }, letterText, h("span", { class: "tag channel" }, str(item?.channel) || "私信"), edited),
    myLast
      ? h(
          "div",
          { class: "last-said" },
          "上次你是这么说的：",
          h("q", null, myLast),
          " ",
          h("button", { class: "link", type: "button", onclick: () => setText(myLast) }, "用这句"),
        )
      : null,
    sugs,
    h("div", { class: "task-actions" }, actions),
  ];
  el.append(...parts.filter(Boolean));
  return el;
}
