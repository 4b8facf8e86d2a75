// The settings page: the account (phone binding and the guild's consent), the AI service, live collection,
// import and export of the whole record, the display options and the program's version with its update.
//
// Each section's 保存 sends only that section's members; after every change that the program took, the
// frame's copy of app.info is refreshed, so that the other pages see the new settings.

import { call, native, inApp, saveFile, pickFile } from "../bridge.js";
import { state, refreshInfo } from "../state.js";
import { consent } from "../consent.js";
import { h, icon, toast, confirmBox, errorText, str, pageHead, legalLinks } from "../ui.js";

const YQT_MODES = [
  ["auto", "自动跟着记"],
  ["ask", "每次问我"],
  ["off", "不用云雀台的"],
];

const HOURS = Array.from({ length: 13 }, (_, i) => i);

// The first `n` characters of a text, whole code points.
const first = (s, n) => Array.from(str(s)).slice(0, n).join("");

// A refresh failure does not undo the change the program took; the next page draw reads app.info again.
async function refreshQuietly() {
  try {
    await refreshInfo();
  } catch {
    // ignored, see above
  }
}

// A busy button: disabled while `run` runs; a failure shows the program's message.
async function busyWith(btn, run) {
  btn.disabled = true;
  try {
    await run();
  } catch (e) {
    toast(errorText(e), true);
  } finally {
    btn.disabled = false;
  }
}

// A group of choice buttons of which exactly one is chosen; `value()` reads the choice.
function choices(options, chosen) {
  let value = options.some(([k]) => k === chosen) ? chosen : options[0]?.[0];
  const buttons = options.map(([key, label]) =>
    h("button", { class: key === value ? "seg on" : "seg", type: "button", "data-value": key, "aria-pressed": String(key === value) }, label),
  );
  const el = h("div", { class: "segs choice", role: "group" }, buttons);
  for (const b of buttons) {
    b.addEventListener("click", () => {
      value = b.dataset.value;
      for (const o of buttons) {
        o.classList.toggle("on", o === b);
        o.setAttribute("aria-pressed", String(o === b));
      }
    });
  }
  return { el, value: () => value };
}

// A label/value line of the display section.
const kv = (label, note, value) =>
  h("div", { class: "kv" }, h("div", { class: "k" }, label, note ? h("small", null, note) : null), h("div", { class: "v" }, value));

function section(id, title, ...kids) {
  return h("section", { class: "section", id }, h("h2", null, title), kids);
}

// ---------------------------------------------------------------------------------------------------------
// 账号: phone binding and the guild's consent. Without server settings there is nothing to offer.

// The QR code from the server is foreign markup: it is shown as an image, which can run no script and load
// nothing, never inserted into the page.
export function qrImage(svg) {
  const bytes = new TextEncoder().encode(str(svg));
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return h("img", { src: `data:image/svg+xml;base64,${btoa(bin)}`, alt: "绑定手机的二维码", width: 160, height: 160 });
}

async function accountSection() {
  const sec = section("set-account", "账号和手机");
  if (state.info?.online !== true) {
    sec.appendChild(h("p", { class: "lead" }, "这是本机演示版，不联网。"));
    return sec;
  }
  // The guild and the consent come with the advice the last synchronisation kept: a cheap local read.
  let advice = null;
  try {
    advice = await call("advice.list");
  } catch {
    advice = null;
  }
  const guild = str(advice?.guild);
  if (guild) {
    const agreed = advice?.consent === true;
    sec.appendChild(
      h(
        "div",
        { class: "kv guild" },
        h("div", { class: "k" }, "所在公会"),
        h(
          "div",
          { class: "v" },
          guild,
          "　",
          h(
            "button",
            { class: "btn ghost sm", type: "button", onclick: () => consent(guild) },
            agreed ? "已同意给公会看 · 修改" : "还没同意 · 去看看",
          ),
        ),
      ),
    );
  }
  const area = h("div", { class: "qr-area" });
  const bind = h("button", { class: "btn yolk", type: "button" }, "绑定手机");
  bind.addEventListener("click", () =>
    busyWith(bind, async () => {
      const reply = await call("phone.bind");
      area.replaceChildren(
        h(
          "div",
          { class: "qr" },
          h("div", { class: "qrbox" }, qrImage(reply?.svg)),
          h(
            "div",
            null,
            h("div", { class: "say" }, "用微信扫一扫"),
            h("p", { class: "muted" }, "10 分钟内有效。扫完手机上就能看今天的事，到点有提醒（提醒里不会出现粉丝名字）。"),
          ),
        ),
      );
    }),
  );
  sec.append(h("div", { class: "bind" }, bind, area));
  return sec;
}

// ---------------------------------------------------------------------------------------------------------
// AI 改话

function aiSection(s) {
  const ai = s?.ai && typeof s.ai === "object" ? s.ai : {};
  const base = h("input", { type: "text", placeholder: "https://api.example.com/v1", value: str(ai.base_url), autocomplete: "off", "aria-label": "接口地址" });
  const model = h("input", { type: "text", placeholder: "模型名", value: str(ai.model), autocomplete: "off", "aria-label": "模型" });
  const key = h("input", { type: "password", placeholder: "sk-…（一串字母和数字）", value: str(ai.key), autocomplete: "off", "aria-label": "密钥" });
  const presets = (Array.isArray(s?.ai_presets) ? s.ai_presets : []).map((p) =>
    h(
      "button",
      {
        class: "btn sm",
        type: "button",
        onclick: () => {
          base.value = str(p?.base_url);
          model.value = str(p?.model);
          model.focus();
        },
      },
      str(p?.name),
    ),
  );
  // The key field holds the mask that settings.get gave; sent back as it is, it keeps the stored key.
  const save = async (values) => {
    const reply = await call("settings.set", { ai: values });
    // Show the mask again rather than keep a typed key in the page.
    if (typeof reply?.ai?.key === "string") key.value = reply.ai.key;
    await refreshQuietly();
  };
  const typed = () => ({ provider: "", base_url: base.value.trim(), model: model.value.trim(), key: key.value.trim() });
  const saveBtn = h("button", { class: "btn yolk", type: "button" }, "保存");
  saveBtn.addEventListener("click", () =>
    busyWith(saveBtn, async () => {
      await save(typed());
      toast("存好了");
    }),
  );
  const testBtn = h("button", { class: "btn", type: "button" }, "试一下");
  testBtn.addEventListener("click", () =>
    busyWith(testBtn, async () => {
      await save(typed());
      const reply = await call("ai.test");
      toast(`连上了：${first(reply?.reply, 20)}`);
    }),
  );
  const clearBtn = h("button", { class: "btn ghost", type: "button" }, "不用了，清掉");
  clearBtn.addEventListener("click", () =>
    busyWith(clearBtn, async () => {
      await save({ provider: "", base_url: "", model: "", key: "" });
      base.value = "";
      model.value = "";
      key.value = "";
      toast("已清掉");
    }),
  );
  const field = (label, input) => h("div", { class: "field" }, h("label", null, label), input);
  return section(
    "set-ai",
    "AI 改话",
    h("p", null, "软件给的话本身就能直接用。想让它更像你，有三种办法，挑顺手的："),
    h(
      "div",
      { class: "ways" },
      h("div", null, h("b", null, "直接用"), h("span", { class: "muted" }, "照着给的话改两个字就发，最快。")),
      h(
        "div",
        null,
        h("b", null, "复制给豆包"),
        h("span", { class: "muted" }, "点「复制给豆包」，打开豆包 / 千问 / DeepSeek 免费版粘贴，它会给你三种说法。不花钱。"),
      ),
      h("div", null, h("b", null, "接自己的 AI"), h("span", { class: "muted" }, "填下面三项，就能在软件里一键改。费用由你的 AI 账号出，我们不经手。")),
    ),
    presets.length ? h("div", { class: "rowline presets" }, presets) : null,
    h("div", { class: "fields ai-fields" }, field("接口地址", base), field("模型", model), field("密钥（只存在这台电脑上）", key)),
    h("div", { class: "rowline section-actions" }, saveBtn, testBtn, clearBtn),
  );
}

// ---------------------------------------------------------------------------------------------------------
// 收弹幕

function liveSection(s) {
  const danmu = s?.danmu && typeof s.danmu === "object" ? s.danmu : {};
  const platforms = Array.isArray(state.info?.platforms) ? state.info.platforms : [];
  const platOptions = platforms.map((p) => [str(p?.key), str(p?.name) || str(p?.key)]);
  const platform = choices(platOptions, str(danmu.platform) || "douyin");
  const mode = choices(YQT_MODES, str(danmu.yqt_mode) || "auto");
  const room = h("input", { type: "text", placeholder: "直播间链接或房间号", value: str(danmu.room), autocomplete: "off", "aria-label": "我的直播间" });
  const saveBtn = h("button", { class: "btn yolk", type: "button" }, "保存");
  saveBtn.addEventListener("click", () =>
    busyWith(saveBtn, async () => {
      await call("settings.set", { danmu: { platform: platform.value(), room: room.value.trim(), yqt_mode: mode.value() } });
      await refreshQuietly();
      toast("存好了");
    }),
  );
  return section(
    "set-live",
    "收弹幕",
    h("p", null, "开播时让软件在后台看着弹幕：谁来了、谁说了话、谁送了心意，都自动记下来。"),
    kv("平台", "", platform.el),
    h("div", { class: "kv room" }, h("div", { class: "k" }, "我的直播间"), h("div", { class: "v grow" }, room)),
    kv("云雀台开着时", "", mode.el),
    h(
      "p",
      { class: "muted small" },
      "云雀台在收你的直播间时，青梧直接用它收到的弹幕，不再另开一个浏览器（平台账号只用在云雀台登录一次）。「自动」= 云雀台一开始收，青梧就跟着记，不用点。",
    ),
    h("div", { class: "rowline section-actions" }, saveBtn),
  );
}

// ---------------------------------------------------------------------------------------------------------
// 数据

function dataSection() {
  const drop = h(
    "div",
    { class: "import-drop", role: "button", tabindex: "0" },
    icon("down"),
    h("div", null, "点这里选择导出文件（.json）"),
    h("div", { class: "small muted" }, "支持「粉丝数据通用格式」的导出文件"),
  );
  let importing = false;
  const importFile = async () => {
    if (importing) return;
    importing = true;
    try {
      const text = await pickFile(".json");
      if (!text) return;
      const yes = await confirmBox("导入这份数据？", "同一个人会合并成一份；你在这里填过的内容不会被覆盖，空着的才会补上。", "导入");
      if (!yes) return;
      const r = await call("data.import", { text });
      await refreshQuietly();
      toast(`导进来了：新增 ${Number(r?.fans_new) || 0} 位，合并 ${Number(r?.fans_merged) || 0} 位，场次 ${Number(r?.sessions_new) || 0} 场`);
    } catch (e) {
      toast(errorText(e), true);
    } finally {
      importing = false;
    }
  };
  drop.addEventListener("click", importFile);
  drop.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" || ev.key === " ") {
      ev.preventDefault();
      importFile();
    }
  });
  const exportBtn = h("button", { class: "btn", type: "button" }, icon("up"), "导出全部数据");
  exportBtn.addEventListener("click", () =>
    busyWith(exportBtn, async () => {
      const doc = await call("data.export");
      const saved = await saveFile(str(doc?.name) || "粉丝数据导出.json", str(doc?.text));
      if (saved) toast("导出好了");
    }),
  );
  return section(
    "set-data",
    "数据",
    h("p", null, "以前在别的软件里记的粉丝，可以导进来；也可以随时把全部数据导出成一个文件自己留着。"),
    drop,
    h("div", { class: "rowline section-actions" }, exportBtn),
  );
}

// ---------------------------------------------------------------------------------------------------------
// 显示

function showSection(s) {
  const name = h("input", { type: "text", placeholder: "你的主播名", value: str(s?.my_name), style: { width: "200px" }, "aria-label": "我的主播名" });
  const stored = Number(s?.day_start_hour);
  const chosen = Number.isInteger(stored) && stored >= 0 && stored <= 12 ? stored : 5;
  const hour = h(
    "select",
    { style: { width: "120px" }, "aria-label": "我的一天从几点开始" },
    HOURS.map((n) => h("option", { value: String(n), selected: n === chosen }, `${n} 点`)),
  );
  const money = h("input", { type: "checkbox", checked: s?.show_money !== false, "aria-label": "显示金额" });
  const chat = h("input", { type: "checkbox", checked: s?.chat_auto_file !== false, "aria-label": "在公屏说过话的人也自动建档案" });
  const saveBtn = h("button", { class: "btn yolk", type: "button" }, "保存");
  saveBtn.addEventListener("click", () =>
    busyWith(saveBtn, async () => {
      await call("settings.set", {
        day_start_hour: Number(hour.value),
        show_money: money.checked,
        chat_auto_file: chat.checked,
        my_name: name.value,
      });
      await refreshQuietly();
      toast("存好了");
    }),
  );
  return section(
    "set-show",
    "显示",
    kv("我的主播名", "公会和手机上用来认出你", name),
    kv("我的一天从几点开始", "通宵播的话，这个点之前都算前一天", hour),
    kv("显示金额", "旁边有人的时候可以关掉", money),
    kv("在公屏说过话的人也自动建档案", "送过礼的人一直会自动建档。嫌名单太杂可以关掉，关了只记送礼的人", chat),
    h("div", { class: "rowline section-actions" }, saveBtn),
  );
}

// ---------------------------------------------------------------------------------------------------------
// 关于

function aboutSection() {
  const check = h("button", { class: "btn sm", type: "button" }, "检查更新");
  check.addEventListener("click", () =>
    busyWith(check, async () => {
      const update = await native("check_update");
      if (update === null || update === undefined) {
        // Outside the program the bridge answers null without asking anyone.
        toast(inApp ? "已经是最新版本了" : "浏览器里不能检查更新");
        return;
      }
      const notes = str(update.notes) || "更新后会自动重启，数据不受影响。";
      if (!(await confirmBox(`有新版本 ${str(update.version)}`, notes, "现在更新"))) return;
      toast("正在下载更新…");
      await native("install_update");
    }),
  );
  return section(
    "set-about",
    "关于",
    kv("版本", "", h("span", null, str(state.info?.version), "　", check)),
    kv("字体", "", "霞鹜文楷（SIL OFL 1.1）"),
    kv("协议", "", legalLinks()),
  );
}

// ---------------------------------------------------------------------------------------------------------

export async function render(main) {
  const page = h("div", { class: "page" });
  main.appendChild(page);
  const s = await call("settings.get");
  const sections = [await accountSection(), aiSection(s), liveSection(s), dataSection(), showSection(s), aboutSection()];
  const nav = h(
    "nav",
    { class: "set-nav" },
    sections.map((sec) =>
      h(
        "a",
        {
          href: `#${sec.id}`,
          onclick: (ev) => {
            // The fragment names the page; the link only scrolls.
            ev.preventDefault();
            sec.scrollIntoView({ behavior: "smooth", block: "start" });
          },
        },
        sec.querySelector("h2").textContent,
      ),
    ),
  );
  page.append(pageHead("设置", ""), h("div", { class: "settings" }, nav, h("div", { class: "sections" }, sections)));
}
