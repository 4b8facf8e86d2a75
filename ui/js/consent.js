// The guild consent question: asked by the frame's cloud tick once per run of the window, and from the
// settings page.

import { call } from "./bridge.js";
import { h, toast, modal, errorText, legalLinks } from "./ui.js";

// consent(guild): the modal question whether the guild may see part of the record. The scrim does not close it.
export function consent(guild) {
  let m = null;
  const answer = async (agree) => {
    m.close();
    if (agree) {
      try {
        await call("guild.consent", { agree: true });
        toast("好了，公会能给你提建议了");
      } catch (e) {
        toast(errorText(e), true);
      }
    } else {
      try {
        await call("guild.consent", { agree: false });
      } catch {
        // A refusal that did not reach the server is simply asked again next time.
      }
      toast("好，公会看不到你的数据");
    }
  };
  m = modal(
    [
      h("h3", null, `给「${guild}」看你的粉丝数据？`),
      h("p", null, "同意后，公会运营能看到："),
      h(
        "ul",
        { class: "muted consent-list" },
        h("li", null, "粉丝的昵称、级别、送礼和来访记录"),
        h("li", null, "你做作业的情况、直播场次数据"),
      ),
      h("p", null, "看不到：粉丝的真名、联系方式、工作单位、住址、你写的备注和忌讳。"),
      h(
        "p",
        { class: "muted fine" },
        "如果以后离开公会，公会会保留你在公会期间的数据副本（不含上面那些私密信息），你自己的数据照样跟着你。随时可以在设置里收回同意。",
      ),
      h("p", { class: "muted fine" }, legalLinks()),
      h(
        "div",
        { class: "actions" },
        h("button", { class: "btn ghost", type: "button", onclick: () => answer(false) }, "不同意"),
        h("button", { class: "btn yolk", type: "button", onclick: () => answer(true) }, "同意"),
      ),
    ],
    { cls: "consent" },
  );
  return m.scrim;
}
