// The fans page and the fan drawer. The page lists the fans with search, tier and risk filters and four
// orders, and records a new person by hand; the drawer, opened from every page that shows a person through
// `openFan`, shows one fan's whole profile for editing, the gifts with per-entry correction, the contact
// history, and deletes or merges the fan.
//
// The page keeps no fan data of its own: every drawing comes from a reply of the program. Program data
// only ever becomes text.

import { call } from "../bridge.js";
import { state, pageScope } from "../state.js";
import {
  h,
  icon,
  toast,
  popMenu,
  closePopIn,
  holdFocus,
  confirmBox,
  modal,
  TIER,
  PLAT,
  platName,
  ago,
  money,
  seal,
  errorText,
  str,
  pageHead,
  emptyBox,
  windowedRows,
} from "../ui.js";

const showMoney = () => state.info?.settings?.show_money !== false;

// The filter lives as long as the window, so a return to the page shows the same list.
const filter = { q: "", tier: "", risk: "", sort: "" };

const SEGMENTS = [
  ["全部", "", "", "all"],
  ["铁杆", "S", "", "S"],
  ["熟客", "A", "", "A"],
  ["面熟", "B", "", "B"],
  ["新来", "C", "", "C"],
  ["该问候了", "", "warning", "warning"],
  ["很久没来", "", "lost", "lost"],
];

const ORDERS = [
  ["", "按级别"],
  ["recent", "最近来过"],
  ["cold", "最久没来"],
  ["total", "累计最多"],
];

const RISK = { warning: ["该问候了", "warn"], lost: ["很久没来", "lost"] };

function riskChip(risk) {
  if (!Object.hasOwn(RISK, risk)) return null;
  const [label, cls] = RISK[risk];
  return h("span", { class: `chip ${cls}`, title: label }, label);
}

function tierOf(t) {
  return Object.hasOwn(TIER, t) ? t : "C";
}

// The birthday chip for a countdown of 0 to 7 days, else nothing.
export function birthdayChip(days) {
  if (typeof days !== "number" || !Number.isFinite(days) || days < 0 || days > 7) return null;
  const text = days === 0 ? "今天生日" : `${days} 天后生日`;
  return h("span", { class: "chip lost", title: text }, text);
}

// ---------------------------------------------------------------------------------------------------------
// The list page

// A fan row's height: the seal's 46 px, the padding and the hairline.
const FAN_ROW_H = 71;

// Loads are numbered: a late reply of an older load never overwrites a newer one.
let loadSeq = 0;

export async function render(main) {
  const scope = pageScope();
  const page = h("div", { class: "page fans" });
  main.appendChild(page);

  const searchBox = h("input", { type: "search", placeholder: "找人：昵称、称呼、标签、备注", value: filter.q });
  const segs = h("div", { class: "segs" });
  const order = h(
    "select",
    { class: "round", title: "排序" },
    ORDERS.map(([v, t]) => h("option", { value: v }, t)),
  );
  order.value = filter.sort;
  // The frame's loading state until the first reply is drawn; later loads keep the rows until theirs.
  const list = h("div", { class: "fan-list" }, h("div", { class: "skeleton" }), h("div", { class: "skeleton" }));
  let view = null;

  page.append(
    pageHead(
      "粉丝",
      "每个人的称呼、喜好、忌讳，都记在这儿。",
      h("button", { class: "btn yolk", type: "button", onclick: () => newPerson(reload) }, icon("plus"), "记一个人"),
    ),
    h("div", { class: "toolbar" }, h("label", { class: "search" }, icon("search"), searchBox), segs, h("div", { class: "grow" }), order),
    list,
  );

  const draw = (reply) => {
    const counts = reply?.counts && typeof reply.counts === "object" ? reply.counts : {};
    segs.replaceChildren(
      ...SEGMENTS.map(([label, tier, risk, key]) =>
        h(
          "button",
          {
            class: filter.tier === tier && filter.risk === risk ? "seg on" : "seg",
            type: "button",
            onclick: () => {
              filter.tier = tier;
              filter.risk = risk;
              reload();
            },
          },
          label,
          h("span", { class: "n" }, String(counts[key] ?? 0)),
        ),
      ),
    );
    const rows = Array.isArray(reply?.rows) ? reply.rows : [];
    view?.stop();
    view = null;
    if (!rows.length) {
      list.replaceChildren(
        emptyBox(
          "card empty",
          filter.q || filter.tier || filter.risk ? "没找到" : "还没有登记的粉丝",
          filter.q ? "换个词试试" : "开播后送过礼的人会自动记下来；也可以点右上角自己记一个，或者在设置里导入以前的数据。",
        ),
      );
      return;
    }
    const money_ = showMoney();
    view = windowedRows(main, list, rows, (r) => fanRow(r, money_, reload), { rowHeight: FAN_ROW_H, scope });
  };

  // Loads the list with the filter as it stands. `quiet` loads show their failure as a toast; the first
  // load lets it reach the frame.
  async function load(quiet) {
    const my = ++loadSeq;
    let reply;
    try {
      reply = await call("fans.list", { ...filter });
    } catch (e) {
      if (!quiet) throw e;
      if (my === loadSeq && list.isConnected) toast(errorText(e), true);
      return;
    }
    if (my !== loadSeq || !list.isConnected) return;
    draw(reply);
  }
  function reload() {
    if (list.isConnected) load(true);
  }

  let clearWait = () => {};
  searchBox.addEventListener("input", () => {
    clearWait();
    clearWait = scope.timeout(() => {
      if (!list.isConnected) return;
      filter.q = searchBox.value;
      load(true);
    }, 220);
  });
  order.addEventListener("change", () => {
    filter.sort = order.value;
    reload();
  });

  await load(false);
}

function fanRow(r, showMoney_, reload) {
  const tier = tierOf(r?.tier);
  const call_ = str(r?.call);
  const nick = str(r?.nick);
  const tags = Array.isArray(r?.tags) ? r.tags.filter((t) => typeof t === "string").slice(0, 2) : [];
  const shownNick = call_ && call_ !== nick ? `${nick} · ` : "";
  return h(
    "div",
    {
      class: "row",
      tabindex: "0",
      onclick: () => openFan(str(r?.id), reload),
      onkeydown: (ev) => {
        if (ev.key === "Enter" && ev.target === ev.currentTarget) openFan(str(r?.id), reload);
      },
    },
    seal(tier, str(r?.call_shown)),
    h(
      "div",
      { class: "who" },
      h("div", { class: "name", title: str(r?.call_shown) }, str(r?.call_shown)),
      h("div", { class: "nick", title: `${shownNick}${platName(r?.platform)}` }, shownNick, platName(r?.platform)),
    ),
    h(
      "div",
      { class: "chips" },
      h("span", { class: `chip ${tier}` }, str(r?.tier_label) || TIER[tier]),
      riskChip(r?.risk),
      birthdayChip(r?.birthday_in),
      tags.map((t) => h("span", { class: "chip tag", title: t }, t)),
    ),
    h("div", { class: "fig" }, h("div", { class: "v" }, ago(r?.days_since_seen)), h("div", { class: "k" }, "上次来")),
    showMoney_
      ? h("div", { class: "fig" }, h("div", { class: "v" }, money(r?.month_yuan)), h("div", { class: "k" }, "近 30 天"))
      : h("div"),
    h("div", { class: "more" }, "›"),
  );
}

// ---------------------------------------------------------------------------------------------------------
// Recording a new person

function platformsList() {
  const given = Array.isArray(state.info?.platforms) ? state.info.platforms : [];
  const list = given.filter((p) => p && typeof p.key === "string").map((p) => [p.key, str(p.name) || platName(p.key)]);
  if (list.length) return list;
  return Object.entries(PLAT).filter(([k]) => k !== "unknown");
}

function newPerson(onChange) {
  const plats = platformsList();
  const room = str(state.info?.settings?.danmu?.platform);
  let platform = plats.some(([k]) => k === room) ? room : "douyin";
  const picker = h("div", { class: "picker" });
  const drawPicker = () =>
    picker.replaceChildren(
      ...plats.map(([key, name]) =>
        h(
          "button",
          {
            class: key === platform ? "opt on" : "opt",
            type: "button",
            onclick: () => {
              platform = platform === key ? "" : key;
              drawPicker();
            },
          },
          name,
        ),
      ),
    );
  drawPicker();
  const nick = h("input", { type: "text", placeholder: "平台上的昵称（照抄）" });
  const callName = h("input", { type: "text", placeholder: "你平时怎么叫他，比如 陈哥" });
  let m = null;
  const save = h(
    "button",
    {
      class: "btn yolk",
      type: "button",
      onclick: async () => {
        save.disabled = true;
        let reply;
        try {
          reply = await call("fans.save", { patch: { platform, nick: nick.value, call: callName.value } });
        } catch (e) {
          save.disabled = false;
          return toast(errorText(e), true);
        }
        m.close();
        toast("记下了");
        const id = str(reply?.fan?.id);
        if (id) openFan(id, onChange);
        onChange?.();
      },
    },
    "记下",
  );
  m = modal(
    [
      h("h3", null, "记一个人"),
      h(
        "div",
        { class: "form" },
        h("div", { class: "field" }, h("span", { class: "label" }, "平台"), picker),
        h("label", { class: "field" }, h("span", { class: "label" }, "昵称"), nick),
        h("label", { class: "field" }, h("span", { class: "label" }, "称呼"), callName),
      ),
      h(
        "div",
        { class: "actions" },
        h("button", { class: "btn ghost", type: "button", onclick: () => m.close() }, "算了"),
        save,
      ),
    ],
    { cls: "new-person", onScrim: () => m.close() },
  );
  // Enter in either field is the same as 记下.
  for (const input of [nick, callName]) {
    input.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter" && !ev.isComposing && !save.disabled) save.click();
    });
  }
  nick.focus();
  return m;
}

// ---------------------------------------------------------------------------------------------------------
// The fan drawer

const KIND = [
  ["带节奏", "爱张罗、爱起哄"],
  ["默默陪", "话少但一直在"],
  ["随便看", "来得随意"],
];
const NEED = [
  ["想被看见", "做了什么希望你看到"],
  ["想有个地方待", "把这里当个窝"],
  ["想说了算", "喜欢拿主意"],
  ["想被需要", "喜欢帮上你"],
];
const CONTACT = ["私信", "发语音", "语音电话", "发照片", "粉丝群"].map((o) => [o]);
const GIFT_PREF = ["情感型（比心/拥抱）", "场景型（星空灯/咖啡杯）", "玩梗型", "榜单型（嘉年华/火箭）"].map((o) => [o]);
const GENDER = ["男", "女"].map((o) => [o]);
const ADMIN = ["无", "实习管理员", "管理员"].map((o) => [o]);
const AGES = ["18-22", "23-27", "28-32", "33-37", "38-45", "45+"];

// The open drawer: {scrim, el, close}. At most one.
let open = null;
let openSeq = 0;

function closeDrawer() {
  if (!open) return;
  const { scrim, el, onEscape, back, release } = open;
  open = null;
  document.removeEventListener("qw:escape", onEscape);
  release();
  // A pop menu opened in the drawer goes with it.
  closePopIn(el);
  if (el.contains(document.activeElement) && back instanceof HTMLElement && back.isConnected) back.focus({ preventScroll: true });
  scrim.classList.remove("on");
  el.classList.remove("on");
  setTimeout(() => {
    scrim.remove();
    el.remove();
  }, 420);
}

// Opens the drawer of fan `id`. `onChange`, when given, runs after every change made in it. A failure to
// read the fan shows its message and leaves no drawer; resolves whether the drawer opened.
export async function openFan(id, onChange) {
  closeDrawer();
  const my = ++openSeq;
  let reply;
  try {
    reply = await call("fans.get", { id });
  } catch (e) {
    if (my === openSeq) toast(errorText(e), true);
    return false;
  }
  if (my !== openSeq) return false;
  closeDrawer();
  const scrim = h("div", { class: "scrim" });
  const el = h("aside", { class: "drawer", role: "dialog", "aria-modal": "true", tabindex: "-1" });
  // The focus goes into the drawer, and back to where it was (the row that opened it) when it closes.
  const back = document.activeElement;
  const entry = { scrim, el, back, onEscape: () => entry === open && closeDrawer() };
  scrim.addEventListener("click", () => entry === open && closeDrawer());
  document.addEventListener("qw:escape", entry.onEscape);
  open = entry;
  // While it is open the drawer holds the focus, as a dialog does: Tab does not walk out behind the scrim.
  entry.release = holdFocus(el);
  document.body.append(scrim, el);
  drawDrawer(el, reply, "档案", onChange);
  el.focus({ preventScroll: true });
  requestAnimationFrame(() => {
    if (open !== entry) return;
    scrim.classList.add("on");
    el.classList.add("on");
  });
  return true;
}

// Values as the profile's text fields show them: a list joined by "、", yes/no for true/false.
function shown(v) {
  if (v === null || v === undefined) return "";
  if (Array.isArray(v)) return v.filter((x) => x !== null && x !== undefined).map(String).join("、");
  if (typeof v === "boolean") return v ? "是" : "否";
  return String(v);
}

function drawDrawer(el, reply, tab, onChange) {
  const fan = reply?.fan && typeof reply.fan === "object" ? reply.fan : {};
  const view = reply?.view && typeof reply.view === "object" ? reply.view : {};
  const log = Array.isArray(reply?.contact_log) ? reply.contact_log : [];
  const id = str(fan.id);
  const tier = tierOf(view.tier);
  const name = str(view.call_shown) || str(fan.nick);
  const moneyShown = showMoney();
  const redraw = (r, t) => {
    if (el.isConnected) drawDrawer(el, r, t, onChange);
  };
  const changed = () => onChange?.();

  // The change set of this drawing: field → value as typed.
  const changes = {};
  const saveBtn = h("button", { class: "btn yolk", type: "button", disabled: true }, icon("check"), "保存");
  const touch = (field, value) => {
    changes[field] = value;
    saveBtn.disabled = false;
  };
  saveBtn.addEventListener("click", async () => {
    saveBtn.disabled = true;
    let r;
    try {
      r = await call("fans.save", { id, patch: { ...changes } });
    } catch (e) {
      saveBtn.disabled = false;
      return toast(errorText(e), true);
    }
    toast("存好了");
    redraw(r, "档案");
    changed();
  });

  // Head
  const head = h(
    "div",
    { class: "drawer-head" },
    seal(tier, name, "lg"),
    h(
      "div",
      { class: "who" },
      h("h2", { class: "title", title: name }, name),
      h(
        "div",
        { class: "rowline" },
        h("span", { class: `chip ${tier}` }, str(view.tier_label) || TIER[tier]),
        str(view.was_higher) ? h("span", { class: "chip ghost", title: "以前到过更高的级别" }, `曾是${view.was_higher}`) : null,
        str(view.stage) ? h("span", { class: "chip stage" }, str(view.stage)) : null,
        riskChip(view.risk),
        h("span", { class: "muted small whence", title: `${platName(fan.platform)} · ${str(fan.nick)}` }, `${platName(fan.platform)} · ${str(fan.nick)}`),
      ),
    ),
    h("button", { class: "btn ghost sm close", type: "button", title: "关闭（Esc）", onclick: () => closeDrawer() }, icon("x")),
  );

  // Figures
  const fig = (v, k) => h("div", { class: "fig" }, h("div", { class: "v" }, v), h("div", { class: "k" }, k));
  const figs = h(
    "div",
    { class: "drawer-figs" },
    fig(money(view.total_yuan, moneyShown), "累计送礼（元）"),
    fig(money(view.month_yuan, moneyShown), "近 30 天"),
    fig(String(Number.isFinite(Number(fan.sessions)) ? Number(fan.sessions) : 0), "来过几天"),
    fig(view.days_known === null || view.days_known === undefined ? "—" : String(view.days_known), "认识几天"),
  );

  // Tabs: the profile pane is built once per drawing so that typed values survive a look at the others.
  const profile = profilePane(fan, view, touch);
  const paneBox = h("div", { class: "pane" });
  const tabs = h("div", { class: "tabs" });
  const showTab = (t) => {
    for (const b of tabs.children) b.classList.toggle("on", b.dataset.tab === t);
    if (t === "送礼") paneBox.replaceChildren(giftsPane(fan, moneyShown, id, redraw, changed));
    else if (t === "联系记录") paneBox.replaceChildren(contactsPane(log));
    else paneBox.replaceChildren(profile);
  };
  for (const t of ["档案", "送礼", "联系记录"]) {
    tabs.appendChild(h("button", { class: "tab", type: "button", "data-tab": t, onclick: () => showTab(t) }, t));
  }

  // Foot
  const del = h(
    "button",
    {
      class: "btn sm ghost danger",
      type: "button",
      onclick: async () => {
        const yes = await confirmBox("删掉这个人？", `「${name}」的档案、送礼和联系记录都会删掉，删了找不回来。`, "删掉", true);
        if (!yes) return;
        try {
          await call("fans.delete", { id });
        } catch (e) {
          return toast(errorText(e), true);
        }
        toast("删掉了");
        if (open?.el === el) closeDrawer();
        changed();
      },
    },
    icon("trash"),
    "删除",
  );
  const merge = h(
    "button",
    {
      class: "btn sm ghost",
      type: "button",
      onclick: async (ev) => {
        const anchor = ev.currentTarget;
        let r;
        try {
          r = await call("fans.list", { q: "" });
        } catch (e) {
          return toast(errorText(e), true);
        }
        const others = (Array.isArray(r?.rows) ? r.rows : [])
          .filter((x) => str(x?.id) !== id && x?.platform === fan.platform)
          .slice(0, 40);
        if (!others.length) return toast(`${platName(fan.platform)}上没有别的人可以并进来`);
        popMenu(
          anchor,
          `把谁并进「${name}」？`,
          others.map((o) => ({
            text: `${str(o.call_shown)}（${str(o.nick)}）`,
            run: () => mergeIn(o),
          })),
          { within: el.querySelector(".drawer-body") },
        );
      },
    },
    icon("merge"),
    "和另一个人合并",
  );
  const mergeIn = async (o) => {
    const other = str(o.call_shown);
    const yes = await confirmBox(
      "合并成一个人？",
      `「${other}」的送礼和记录并进「${name}」，两边都填了的以「${name}」为准。`,
      "合并",
    );
    if (!yes) return;
    try {
      await call("fans.merge", { keep: id, other: str(o.id) });
    } catch (e) {
      return toast(errorText(e), true);
    }
    toast("合并好了");
    await openFan(id, onChange);
    changed();
  };

  el.replaceChildren(
    head,
    h("div", { class: "drawer-body" }, figs, tabs, paneBox),
    h("div", { class: "drawer-foot" }, del, merge, h("span", { class: "spacer" }), saveBtn),
  );
  showTab(tab);
}

// --- the profile pane --------------------------------------------------------------------------------------

function profilePane(fan, view, touch) {
  const textField = (label, field, placeholder, value = fan[field], opts = {}) => {
    const input = opts.area
      ? h("textarea", { placeholder: placeholder || false, rows: 3 }, shown(value))
      : h("input", {
          type: opts.number ? "number" : "text",
          min: opts.number ? "0" : false,
          step: opts.number ? "any" : false,
          placeholder: placeholder || false,
          value: shown(value),
        });
    input.addEventListener("input", () => touch(field, input.value));
    return h("label", { class: opts.area ? "field full" : "field" }, h("span", { class: "label" }, label), input);
  };
  const choice = (label, field, options) => {
    let current = str(fan[field]);
    const box = h("div", { class: "picker" });
    const draw = () =>
      box.replaceChildren(
        ...options.map(([o, hint]) =>
          h(
            "button",
            {
              class: o === current ? "opt on" : "opt",
              type: "button",
              title: hint || false,
              onclick: () => {
                current = current === o ? "" : o;
                touch(field, current);
                draw();
              },
            },
            o,
          ),
        ),
      );
    draw();
    return h("div", { class: "field full" }, h("span", { class: "label" }, label), box);
  };
  const ageField = () => {
    const sel = h(
      "select",
      null,
      h("option", { value: "" }, "—"),
      AGES.map((a) => h("option", { value: a }, a)),
    );
    const stored = str(fan.age);
    if (stored && !AGES.includes(stored)) sel.appendChild(h("option", { value: stored }, stored));
    sel.value = stored;
    sel.addEventListener("change", () => touch("age", sel.value));
    return h("label", { class: "field" }, h("span", { class: "label" }, "年龄"), sel);
  };
  const group = (title, ...fields) =>
    h("div", { class: "group" }, h("div", { class: "group-title" }, title), h("div", { class: "fields" }, fields));

  const manualMonth = view.manual_month;
  const dates = [
    ["进档案", fan.created],
    ["第一次来", fan.first_seen],
    ["上次来", fan.last_seen],
    ["上次送礼", fan.last_gift],
    ["上次联系", fan.last_contact],
  ]
    .map(([k, v]) => `${k}：${str(v) || "—"}`)
    .join("　");

  return h(
    "div",
    { class: "profile" },
    group(
      "怎么称呼",
      textField("称呼", "call", "陈哥 / 小美姐"),
      textField("生日", "birthday", "5-20"),
      textField("认识时间", "first_known", "2026-05-20"),
      textField("曾用名", "aliases", "用、隔开"),
    ),
    group(
      "他是个什么样的人",
      choice("性子", "kind", KIND),
      choice("他在意的", "need", NEED),
      textField("喜欢（标签）", "tags", "爬山、周杰伦"),
      textField("喜欢的歌", "song", ""),
      textField("备注", "note", "做什么工作、最近在忙什么、聊过的事…", fan.note, { area: true }),
      textField("忌讳（别提的事）", "taboo", "比如：别提前任", fan.taboo, { area: true }),
    ),
    group("联系", choice("喜欢怎么联系", "contact", CONTACT), choice("礼物偏好", "gift_pref", GIFT_PREF)),
    group(
      "个人情况",
      textField("真名", "real_name", ""),
      choice("性别", "gender", GENDER),
      ageField(),
      textField("地区", "region", ""),
      textField("职业", "job", ""),
      textField("公司", "company", ""),
    ),
    group(
      "平台上的身份",
      textField("灯牌等级", "badge_level", ""),
      textField("粉丝团", "fans_club", ""),
      textField("在不在粉丝群", "in_group", "是 / 否"),
      textField("财富等级", "wealth_level", ""),
      textField("财富称号", "wealth_name", ""),
      choice("管理员", "admin_role", ADMIN),
    ),
    h(
      "div",
      { class: "group" },
      h("div", { class: "group-title" }, "入档前的老账"),
      h(
        "p",
        { class: "muted small" },
        "软件只记得到你用它之后的送礼。老粉丝填个大概数，等级当场按它算；之后他不送了，等级会自己慢慢往下掉。",
      ),
      h(
        "div",
        { class: "fields" },
        textField("最近一个月大概送了多少（元）", "manual_month", "比如 5000", manualMonth, { number: true }),
        textField("入档前一共送了多少（元）", "manual_yuan", "0", Number(fan.manual_yuan) > 0 ? fan.manual_yuan : "", {
          number: true,
        }),
        textField("说明", "manual_note", "比如：以前在别的号送过"),
      ),
      manualMonth !== null && manualMonth !== undefined
        ? h("p", { class: "muted small" }, `「最近一个月」是 ${str(view.manual_month_day)} 填的，从那天起算。`)
        : null,
    ),
    h("p", { class: "muted small dates" }, dates),
  );
}

// --- the gifts pane ----------------------------------------------------------------------------------------

function giftsPane(fan, moneyShown, id, redraw, changed) {
  const days = fan.days && typeof fan.days === "object" && !Array.isArray(fan.days) ? fan.days : {};
  const keys = Object.keys(days).sort();
  if (!keys.length) {
    return emptyBox("empty", "还没有送礼记录");
  }
  const last = keys.slice(-60);
  const amount = (d) => {
    const v = Number(days[d]);
    return Number.isFinite(v) && v > 0 ? v : 0;
  };
  const max = Math.max(1, ...last.map(amount));
  const chart = h(
    "div",
    { class: "gift-chart" },
    last.map((d) => {
      const y = amount(d);
      return h("div", {
        class: y > 0 ? "bar" : "bar pale",
        style: { height: `${Math.max(2, (y / max) * 100)}%` },
        title: `${d}：${moneyShown ? `${money(y)} 元` : ""}`,
      });
    }),
  );

  const gifts = (Array.isArray(fan.gifts) ? fan.gifts : []).slice().reverse().slice(0, 80);
  const line = (g) => {
    const li = h("li");
    const day = str(g?.day);
    const gift = str(g?.gift);
    const n = Number.isFinite(Number(g?.n)) ? Number(g.n) : 1;
    const yuan = Number.isFinite(Number(g?.yuan)) ? Number(g.yuan) : 0;

    const view = () => {
      const del = h("button", { class: "btn sm ghost del", type: "button", title: "删掉这一笔（记错了才删）" }, "删");
      let armed = false;
      del.addEventListener("click", async () => {
        if (!armed) {
          armed = true;
          del.textContent = "确定删？";
          del.classList.add("danger", "armed");
          setTimeout(() => {
            if (!armed || !del.isConnected || del.disabled) return;
            armed = false;
            del.textContent = "删";
            del.classList.remove("danger", "armed");
          }, 4000);
          return;
        }
        del.disabled = true;
        let r;
        try {
          r = await call("fans.del_gift", { id, day, gift });
        } catch (e) {
          del.disabled = false;
          return toast(errorText(e), true);
        }
        toast("这一笔删掉了");
        redraw(r, "送礼");
        changed();
      });
      li.replaceChildren(
        h("div", { class: "day" }, day),
        h(
          "div",
          { class: "gift-line" },
          h(
            "button",
            { class: "gift-text", type: "button", title: "点一下改个数或金额", onclick: edit },
            `${gift} × ${n}`,
            moneyShown ? `　${money(yuan)} 元` : "",
          ),
          del,
        ),
      );
    };

    const edit = () => {
      const count = h("input", { type: "number", min: "1", step: "1", title: "几个", value: String(Math.max(1, n)) });
      const sum = moneyShown
        ? h("input", { type: "number", min: "0", step: "0.1", title: "一共多少元", value: yuan > 0 ? String(yuan) : "" })
        : null;
      let typed = false;
      sum?.addEventListener("input", () => {
        typed = true;
      });
      count.addEventListener("input", () => {
        if (!sum || typed || !(yuan > 0)) return;
        const parsed = parseInt(count.value, 10);
        const newN = Number.isFinite(parsed) ? parsed : 1;
        sum.value = String(Math.round((yuan / Math.max(1, n)) * Math.max(1, newN) * 100) / 100);
      });
      const save = h(
        "button",
        {
          class: "btn sm yolk",
          type: "button",
          onclick: async () => {
            const parsed = parseInt(count.value, 10);
            const nOut = Math.max(1, Number.isFinite(parsed) ? parsed : 1);
            const raw = sum ? sum.value.trim() : "";
            const yOut = raw === "" ? null : Number(raw);
            save.disabled = true;
            let r;
            try {
              r = await call("fans.edit_gift", { id, day, gift, n: nOut, yuan: Number.isFinite(yOut) ? yOut : null });
            } catch (e) {
              save.disabled = false;
              return toast(errorText(e), true);
            }
            toast("改好了");
            redraw(r, "送礼");
            changed();
          },
        },
        "保存",
      );
      const cancel = h("button", { class: "btn sm ghost", type: "button", onclick: () => view() }, "取消");
      li.replaceChildren(
        h("div", { class: "day" }, day),
        h(
          "div",
          { class: "gift-edit" },
          `${gift} ×`,
          count,
          sum ? ["　共", sum, "元"] : null,
          save,
          cancel,
        ),
      );
      count.focus();
      count.select();
    };

    view();
    return li;
  };

  return h(
    "div",
    { class: "gifts" },
    h("p", { class: "muted small" }, `最近 ${last.length} 次来的那几天，每天送了多少`),
    chart,
    gifts.length ? h("ul", { class: "timeline" }, gifts.map(line)) : null,
  );
}

// --- the contacts pane -------------------------------------------------------------------------------------

function contactsPane(log) {
  if (!log.length) {
    return emptyBox("empty", "还没联系过", "在「今天」里点「做完了」就会记在这儿。");
  }
  return h(
    "ul",
    { class: "timeline" },
    log.map((c) => {
      const item = str(c?.item);
      return h(
        "li",
        null,
        h("div", { class: "day" }, str(c?.day)),
        h("div", null, str(c?.how) || "联系", item ? h("span", { class: "muted" }, `　${item.split(":")[0]}`) : null),
      );
    }),
  );
}
