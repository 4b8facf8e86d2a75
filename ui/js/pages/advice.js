// The advice page: what the operators of the streamer's guild suggest, kept from the last synchronisation.
// The streamer marks an item done or answers it; both go to the server and come back as the new list.
//
// Titles, bodies and replies come from the server: they only ever become text.

import { call } from "../bridge.js";
import { h, toast, errorText, str, pageHead, emptyBox } from "../ui.js";

function card(item, redraw) {
  const id = item?.id;
  const done = item?.done === true;
  const replies = Array.isArray(item?.replies) ? item.replies : [];
  const field = h("input", { type: "text", class: "grow", placeholder: "回一句，比如：已经私聊过了，他最近出差", "aria-label": "回复" });
  const replyBtn = h("button", { class: "btn sm", type: "button" }, "回复");
  const send = async () => {
    if (!field.value.trim()) return;
    replyBtn.disabled = true;
    try {
      const r = await call("advice.reply", { id, text: field.value });
      toast("回过去了");
      redraw(r);
    } catch (e) {
      toast(errorText(e), true);
      replyBtn.disabled = false;
    }
  };
  replyBtn.addEventListener("click", send);
  field.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && !ev.isComposing) send();
  });
  let doneBtn = null;
  if (!done) {
    doneBtn = h("button", { class: "btn yolk sm", type: "button" }, "做完了");
    doneBtn.addEventListener("click", async () => {
      doneBtn.disabled = true;
      try {
        const r = await call("advice.done", { id });
        toast("标成完成了");
        redraw(r);
      } catch (e) {
        toast(errorText(e), true);
        doneBtn.disabled = false;
      }
    });
  }
  return h(
    "div",
    { class: done ? "task C advice-item done" : "task A advice-item", "data-id": str(id) || null },
    h(
      "div",
      { class: "advice-top" },
      h("span", { class: "bold" }, str(item?.title) || "公会的建议"),
      str(item?.fan_call) ? h("span", { class: "chip" }, `关于 ${str(item.fan_call)}`) : null,
      done ? h("span", { class: "chip B" }, "已完成") : null,
    ),
    h("div", { class: "muted small advice-from" }, `${str(item?.from) || "公会运营"} · ${str(item?.day)}`),
    h("div", { class: "advice-body" }, str(item?.body)),
    replies.length
      ? h(
          "div",
          { class: "advice-replies" },
          replies.map((r) => h("div", { class: "advice-reply" }, h("b", null, r?.who === "anchor" ? "我：" : "运营："), str(r?.text))),
        )
      : null,
    h("div", { class: "task-actions" }, field, replyBtn, doneBtn),
  );
}

function fill(list, reply) {
  const items = Array.isArray(reply?.items) ? reply.items : [];
  if (!items.length) {
    list.replaceChildren(
      reply?.joined === true
        ? emptyBox("card empty", "暂时没有新建议", "公会给你写了建议，这里会出现，手机上也会收到提醒。")
        : emptyBox("card empty", "还没有加入公会", "如果你在公会里，公会开通后这里会收到运营给你的建议。"),
    );
    return;
  }
  // advice.reply and advice.done answer with the whole new list, which is drawn in place.
  const redraw = (r) => {
    if (list.isConnected) fill(list, r);
  };
  list.replaceChildren(...items.map((it) => card(it, redraw)));
}

export async function render(main) {
  const list = h("div", { class: "tasks advice-list" });
  main.appendChild(
    h(
      "div",
      { class: "page advice" },
      pageHead("建议", "公会运营给你的建议。做完点一下，有话也可以回一句——不回也没关系。"),
      list,
    ),
  );
  let reply;
  try {
    reply = await call("advice.list");
  } catch {
    // Without the server, or before the first synchronisation: the streamer has no guild to hear from.
    reply = { items: [], joined: false };
  }
  fill(list, reply);
}
