// The live panel and the status polling. While a collection runs, `danmu.status` is asked every 3 s on
// whatever page is shown, because each status call also runs the program's live bookkeeping step.
//
// The collection's state lives in the program; the panel only mirrors the last status reply. Nicknames,
// comments and error texts from the program only ever become text.

import { call } from "./bridge.js";
import { state } from "./state.js";
import { h, icon, toast, choiceBox, platName, money, seal, errorText, str } from "./ui.js";
import { openFan } from "./pages/fans.js";

let timer = null;

// Starts the one status timer unless it runs already. It marks the sessions rail button while a collection
// runs, sends "qw:live" with every reply and stops itself once the collection no longer runs.
export function ensurePolling() {
  if (timer) return;
  const me = setInterval(async () => {
    let reply;
    try {
      reply = await call("danmu.status");
    } catch {
      return; // skipped; the timer goes on
    }
    const running = reply?.status?.running === true;
    document.querySelector('.rail .nav[data-page="sessions"]')?.classList.toggle("live", running);
    document.dispatchEvent(new CustomEvent("qw:live", { detail: reply }));
    if (!running && timer === me) {
      clearInterval(me);
      timer = null;
    }
  }, 3000);
  timer = me;
}

// ---------------------------------------------------------------------------------------------------------
// Pieces of the running panel

const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const showMoney = () => state.info?.settings?.show_money !== false;
const fromYqt = (source) => source === "yqt" || source === "both";

// What a platform without a login cannot deliver.
export function platformSentence(platform) {
  return platform === "douyin" ? "收不到礼物，观众昵称也会打码（看不出是谁）。" : "有些消息收不到。";
}

// The age of a feed line, `ts` in Unix seconds.
export function feedAge(ts, nowSecs = Date.now() / 1000) {
  const secs = nowSecs - num(ts);
  if (secs < 60) return "刚刚";
  return `${Math.floor(secs / 60)} 分钟前`;
}

function loginWarning(st) {
  if (st.logged_in !== false) return null;
  const sentence = platformSentence(st.platform);
  if (fromYqt(st.source)) {
    return h("div", { class: "warnbox login" }, `云雀台还没登录平台账号：${sentence}去云雀台里扫码登录一次，云雀台和青梧就都有了，不用在两边各登一次。`);
  }
  return h(
    "div",
    { class: "warnbox login rowline" },
    h(
      "div",
      { class: "grow" },
      h("div", null, `还没登录平台账号：${sentence}点右边按钮，在弹出的窗口里用手机扫码登录一次，以后就记住了。`),
      h("div", { class: "small" }, "放心：登录后软件只看弹幕，不会替你发言、送礼或改账号设置；登录状态只存在这台电脑上，不会传给我们。"),
    ),
    h("button", { class: "btn yolk sm", type: "button", onclick: () => call("danmu.show").catch((e) => toast(errorText(e), true)) }, "去登录"),
  );
}

function figures(reply) {
  const st = reply?.status || {};
  const fig = (v, k) => h("div", null, h("div", { class: "v" }, v), h("div", { class: "k" }, k));
  return h(
    "div",
    { class: "live-figs" },
    fig(String(num(st.chat)), "弹幕"),
    fig(String(num(st.member)), "进场"),
    fig(String(num(st.gift)), "礼物"),
    fig(money(num(reply?.money), showMoney()), "心意（元）"),
    fig(String(num(reply?.session?.givers)), "送礼的人"),
  );
}

function cameChips(came) {
  const list = (Array.isArray(came) ? came : []).slice(-16).reverse();
  if (!list.length) return null;
  return h(
    "div",
    { class: "came" },
    h("div", { class: "small muted" }, "熟人进来了，叫一声名字"),
    h(
      "div",
      { class: "chips" },
      list.map((c) => {
        const title = [str(c?.tag) ? `喜欢 ${str(c.tag)}` : "", str(c?.taboo) ? `忌讳：${str(c.taboo)}` : ""].filter(Boolean).join("　");
        const days = num(c?.days_since);
        return h(
          "button",
          { class: "chip person", type: "button", title: title || null, onclick: () => openFan(str(c?.fan_id)) },
          seal(c?.tier, str(c?.call)),
          h("span", { class: "name", title: str(c?.call) }, str(c?.call)),
          days > 3 ? h("span", { class: "muted" }, `　隔了 ${days} 天`) : null,
        );
      }),
    ),
  );
}

function feedLines(feed) {
  const now = Date.now() / 1000;
  const moneyShown = showMoney();
  return h(
    "div",
    { class: "feed" },
    (Array.isArray(feed) ? feed : []).map((f) => {
      const kind = ["member", "chat", "social", "gift"].includes(f?.kind) ? f.kind : "chat";
      const who = str(f?.call) || str(f?.nick);
      const fanId = str(f?.fan_id);
      return h(
        "div",
        { class: `lf ${kind}` },
        f?.tier ? seal(f.tier, who, "sm") : h("span", { class: "dot" }),
        fanId
          ? h("button", { class: "link who", type: "button", title: who, onclick: () => openFan(fanId) }, who)
          : h("b", { class: "who", title: who }, who),
        h("span", { class: "text" }, kind === "member" ? "进来了" : str(f?.text)),
        kind === "gift" && moneyShown ? h("span", { class: "amount" }, `${money(f?.yuan)} 元`) : null,
        h("span", { class: "when" }, feedAge(f?.ts, now)),
      );
    }),
  );
}

// ---------------------------------------------------------------------------------------------------------
// The saved-room picker under the address field

function roomPicker(field, onStart, scope) {
  let rooms = null; // null until danmu.rooms answered
  let shown = [];
  let hi = -1;
  let open = false;
  let asking = false;
  const list = h("div", { class: "room-list", hidden: true, role: "listbox" });

  const close = () => {
    open = false;
    hi = -1;
    list.hidden = true;
  };

  const filter = () => {
    const q = field.value.trim().toLowerCase();
    const all = rooms || [];
    if (!q || all.some((r) => str(r?.url).toLowerCase() === q)) return all;
    return all.filter((r) => `${str(r?.url)} ${str(r?.label)}`.toLowerCase().includes(q));
  };

  const fill = (room) => {
    field.value = str(room?.url);
    close();
    field.focus();
  };

  const forget = async (room) => {
    try {
      const r = await call("danmu.room_forget", { url: str(room?.url) });
      rooms = Array.isArray(r?.rooms) ? r.rooms : [];
    } catch (e) {
      toast(errorText(e), true);
      return;
    }
    hi = -1;
    show();
  };

  // Rows are taken on the press, before the field loses focus and the list closes.
  const onPress = (fn) => (ev) => {
    ev.preventDefault();
    ev.stopPropagation();
    fn();
  };

  const draw = () => {
    list.replaceChildren(
      h("div", { class: "hint" }, "连过的直播间（点一下填进去，× 删掉）"),
      ...shown.map((r, i) =>
        h(
          "div",
          { class: i === hi ? "room on" : "room", role: "option", title: str(r?.url), onmousedown: onPress(() => fill(r)) },
          h("span", { class: "label" }, str(r?.label) || str(r?.url)),
          r?.platform === "shipinhao" ? null : h("span", { class: "addr" }, str(r?.url).replace(/^[a-z][a-z0-9+.-]*:\/\//i, "")),
          h("button", { class: "x", type: "button", title: "从列表里删掉（不影响直播间本身）", onmousedown: onPress(() => forget(r)) }, "×"),
        ),
      ),
    );
  };

  const show = () => {
    shown = filter();
    if (!shown.length) return close();
    open = true;
    list.hidden = false;
    draw();
  };

  const ask = async () => {
    if (asking) return;
    asking = true;
    try {
      const r = await call("danmu.rooms");
      rooms = Array.isArray(r?.rooms) ? r.rooms : [];
    } catch {
      rooms = [];
    } finally {
      asking = false;
    }
    if (document.activeElement === field) {
      hi = -1;
      show();
    }
  };

  field.addEventListener("focus", ask);
  field.addEventListener("click", () => {
    if (!open) ask();
  });
  field.addEventListener("input", () => {
    if (rooms === null) return;
    hi = -1;
    show();
  });
  field.addEventListener("blur", () => scope.timeout(() => {
    if (document.activeElement !== field) close();
  }, 120));
  field.addEventListener("keydown", (ev) => {
    if (ev.isComposing) return;
    if (open && (ev.key === "ArrowDown" || ev.key === "ArrowUp")) {
      ev.preventDefault();
      const n = shown.length;
      if (ev.key === "ArrowDown") hi = hi < 0 ? 0 : (hi + 1) % n;
      else hi = hi < 0 ? n - 1 : (hi - 1 + n) % n;
      draw();
    } else if (ev.key === "Enter") {
      ev.preventDefault();
      if (open && hi >= 0) fill(shown[hi]);
      else {
        close();
        onStart();
      }
    } else if (ev.key === "Escape" && open) {
      // The list is the topmost layer: Esc closes it and nothing under it.
      ev.stopPropagation();
      close();
    }
  });
  return h("div", { class: "room-field" }, field, list);
}

// ---------------------------------------------------------------------------------------------------------
// The panel

// panel(scope): the live panel at the top of the sessions page. It draws itself from one status call, then
// from every "qw:live" reply until its page (of that scope) is left.
export function panel(scope) {
  const box = h("div", { class: "livebox card" });
  const field = h("input", {
    type: "text",
    placeholder: "直播间地址或手机分享链接",
    autocomplete: "off",
    "aria-label": "直播间地址",
    value: str(state.info?.settings?.danmu?.room),
  });
  let busy = false;

  const start = async () => {
    if (busy) return;
    busy = true;
    startBtn.disabled = true;
    try {
      const url = field.value.trim();
      let reply = await call("danmu.start", { url });
      if (reply?.ask?.kind === "use_yqt") {
        let text = "直接用它收到的弹幕就行，不用再开一个浏览器；礼物也只要在云雀台登录一次。";
        if (reply.ask.logged_in === false) text += "\n\n（云雀台现在没登录，礼物收不到，记得去云雀台扫码。）";
        const { value, remember } = await choiceBox(
          "云雀台正在收这个直播间",
          text,
          [
            { text: "我自己收", value: "own" },
            { text: "用云雀台的（推荐）", value: "yqt", cls: "yolk" },
          ],
          "以后都这样，不用问",
        );
        if (value === null) return;
        reply = await call("danmu.start", { url, use: value, remember });
      }
      toast(reply?.status?.source === "yqt" ? "开始了：跟着云雀台记，没有另开浏览器" : "开始了：后台窗口在看着弹幕，别关它");
      draw(reply);
      ensurePolling();
    } catch (e) {
      toast(errorText(e), true);
    } finally {
      busy = false;
      startBtn.disabled = false;
    }
  };

  const stop = async (btn) => {
    btn.disabled = true;
    try {
      await call("danmu.stop");
    } catch (e) {
      toast(errorText(e), true);
      btn.disabled = false;
      return;
    }
    // The phone companion shows the finished session at once; a failure waits for the next tick.
    call("cloud.sync").catch(() => {});
    toast("这一场记好了");
    draw(null);
    document.dispatchEvent(new CustomEvent("qw:live-stopped"));
  };

  const startBtn = h("button", { class: "btn yolk", type: "button", onclick: start }, icon("spark"), "开始收弹幕");
  const picker = roomPicker(field, start, scope);

  const stopBtn = (label) => {
    const b = h("button", { class: "btn", type: "button" }, label);
    b.addEventListener("click", () => stop(b));
    return b;
  };

  const idle = (reply) => {
    const platform = str(state.info?.settings?.danmu?.platform) || "douyin";
    const err = str(reply?.status?.last_error);
    return [
      h("h3", null, "开播了？让软件帮你记"),
      h(
        "p",
        { class: "muted" },
        "谁来了、谁说了话、谁送了心意，自动记进档案。会开一个藏起来的浏览器窗口在后台看着弹幕：静音、只看不发言，不影响你直播。云雀台开着在收你的直播间时，青梧直接用它收到的，不再另开。",
      ),
      h("div", { class: "chips" }, h("span", { class: "chip" }, platName(platform))),
      err ? h("div", { class: "errbox" }, err) : null,
      h("div", { class: "rowline start" }, picker, startBtn),
    ];
  };

  const waiting = () => {
    const take = h("button", { class: "btn yolk", type: "button" }, "还在播，青梧接着收");
    take.addEventListener("click", async () => {
      take.disabled = true;
      try {
        draw(await call("danmu.takeover"));
      } catch (e) {
        toast(errorText(e), true);
        take.disabled = false;
      }
    });
    return [
      h("h3", null, "云雀台停了"),
      h("p", { class: "muted" }, "几分钟内它重新开始收，这一场就接着记；还在播的话，让青梧自己接着收。"),
      h("div", { class: "rowline" }, take, stopBtn("下播了，这场结束")),
    ];
  };

  const running = (reply) => {
    const st = reply.status;
    const yqt = fromYqt(st.source);
    const online = num(st.online);
    let line = `${platName(st.platform)} · 已经 ${num(reply?.session?.minutes)} 分钟 · 在线 ${online ? online : "—"}`;
    if (yqt) line += " · 弹幕来自云雀台";
    let windowBtn = null;
    if (!yqt) {
      const visible = st.visible === true;
      windowBtn = h("button", { class: "btn ghost", type: "button" }, visible ? "收起窗口" : "看看那个窗口");
      windowBtn.addEventListener("click", async () => {
        windowBtn.disabled = true;
        try {
          await call(visible ? "danmu.hide" : "danmu.show");
          draw(await call("danmu.status"));
        } catch (e) {
          toast(errorText(e), true);
          windowBtn.disabled = false;
        }
      });
    }
    const login = loginWarning(st);
    const err = str(st.last_error);
    return [
      h(
        "div",
        { class: "live-head" },
        h("div", { class: "grow" }, h("h3", null, h("span", { class: "dot-live" }), "收弹幕中"), h("div", { class: "muted live-line" }, line)),
        h("div", { class: "rowline" }, windowBtn, stopBtn("下播了，停止")),
      ),
      login,
      err ? h("div", { class: "errbox" }, err) : null,
      st.masked_room === true && !login
        ? h("div", { class: "warnbox masked" }, "这个直播间把观众昵称藏起来了：昵称都显示成「张***」，分不清谁是谁，所以记不了人，只记本场的数字。")
        : null,
      st.truncated === true ? h("div", { class: "small muted truncated" }, "这一场开头有一段云雀台没留住，青梧从中间开始记。") : null,
      figures(reply),
      cameChips(reply.came),
      feedLines(reply.feed),
    ];
  };

  const draw = (reply) => {
    const st = reply?.status;
    let kids;
    if (st?.running !== true) kids = idle(reply);
    else if (st.source === "waiting") kids = waiting();
    else kids = running(reply);
    box.dataset.state = st?.running !== true ? "idle" : st.source === "waiting" ? "waiting" : "running";
    box.replaceChildren(...kids.filter(Boolean));
  };

  const onLive = (ev) => {
    if (box.isConnected) draw(ev.detail);
  };

  draw(null);
  call("danmu.status").then(
    (reply) => {
      if (!box.isConnected) return;
      draw(reply);
      if (reply?.status?.running === true) ensurePolling();
    },
    () => {},
  );
  scope.listen(document, "qw:live", onLive);
  return box;
}
