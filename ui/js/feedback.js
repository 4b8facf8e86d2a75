// The feedback form, opened from the rail on any page. It sends the text, an optional contact and an
// optional screenshot with the name of the page the streamer is on; no fan data goes with it.

import { call } from "./bridge.js";
import { h, modal, toast, errorText } from "./ui.js";

const PAGE_NAMES = { today: "今天", fans: "粉丝", seen: "新面孔", sessions: "直播", advice: "建议", settings: "设置" };
const MAX_IMAGE = 2 * 1024 * 1024;

function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

// open(page): the modal feedback dialog; `page` is the frame's current page name.
export function open(page) {
  const known = Object.hasOwn(PAGE_NAMES, page);
  const shown = known ? PAGE_NAMES[page] : "今天";
  const sent = known ? PAGE_NAMES[page] : String(page ?? "");
  let image = "";

  const area = h("textarea", {
    rows: 5,
    maxlength: 2000,
    placeholder: "遇到了什么？比如「抖音开播后收不到弹幕」「这句话不像我会说的」。想要什么功能也可以写。",
  });
  const contact = h("input", { type: "text", maxlength: 64, placeholder: "微信号或手机（选填，方便我们回你）" });
  const label = h("span", { class: "muted small" });
  const chooser = h("input", { type: "file", accept: "image/png,image/jpeg,image/webp", hidden: true });
  chooser.addEventListener("change", async () => {
    const file = chooser.files && chooser.files[0];
    if (!file) return;
    if (file.size > MAX_IMAGE) {
      chooser.value = "";
      toast("截图太大了，最大 2MB", true);
      return;
    }
    try {
      image = await readAsDataUrl(file);
      label.textContent = `已附上：${file.name}`;
    } catch (e) {
      toast(errorText(e), true);
    }
  });

  let m = null;
  const sendBtn = h("button", { class: "btn yolk", type: "button" }, "发送");
  sendBtn.addEventListener("click", async () => {
    if (!area.value.trim()) {
      toast("写一句遇到了什么问题", true);
      area.focus();
      return;
    }
    sendBtn.disabled = true;
    sendBtn.textContent = "发送中…";
    try {
      await call("feedback.send", { text: area.value, contact: contact.value, page: sent, image });
      m.close();
      toast("收到了，谢谢！我们会尽快看");
    } catch (e) {
      toast(errorText(e), true);
      sendBtn.disabled = false;
      sendBtn.textContent = "发送";
    }
  });

  m = modal(
    [
      h("h3", null, "告诉我们遇到了什么"),
      h("p", { class: "muted" }, `会顺带发送：软件版本、你现在在「${shown}」页。不会发送粉丝资料。`),
      area,
      contact,
      h(
        "div",
        { class: "attach" },
        h("button", { class: "btn ghost sm", type: "button", onclick: () => chooser.click() }, "附一张截图"),
        label,
        chooser,
      ),
      h(
        "div",
        { class: "actions" },
        h("button", { class: "btn ghost", type: "button", onclick: () => m.close() }, "算了"),
        sendBtn,
      ),
    ],
    { cls: "feedback", onScrim: () => m.close() },
  );
  area.focus();
  return m.scrim;
}
