// The settings, advice and feedback pages, phone binding and the guild consent, in Chromium against the
// fake page-API global: what each sends and shows for replies of our choosing.

import { test } from "node:test";
import assert from "node:assert/strict";
import { serveUi, useBrowser, fakePage, browserPage, openStart, toastTexts, DEFAULT_INFO } from "./lib/harness.mjs";

const SETTINGS = {
  day_start_hour: 5,
  show_money: true,
  chat_auto_file: true,
  my_name: "小青",
  ai: { provider: "", base_url: "https://ai.example/v1", model: "m1", key: "******" },
  danmu: { platform: "kuaishou", room: "https://live.example/1", yqt_mode: "ask", not_mine: [] },
  ai_presets: [
    { key: "deepseek", name: "DeepSeek", base_url: "https://api.deepseek.com/v1", model: "deepseek-chat" },
    { key: "doubao", name: "豆包（火山方舟）", base_url: "https://ark.cn-beijing.volces.com/api/v3", model: "" },
  ],
};

const ONLINE = { ...DEFAULT_INFO, online: true };

// The ordinary-browser form: /api/call answered from this table, no page-API global.
const plain = {
  "app.info": DEFAULT_INFO,
  "settings.get": SETTINGS,
  "danmu.peek": { running: false, notices: [], last_notice: 0, ask: null },
  "danmu.status": { status: { running: false } },
};
const env = useBrowser(() => serveUi({ onCall: async (b) => ({ ok: true, data: plain[b.cmd] ?? null }) }));

const hasToast = (page, text) =>
  page.waitForFunction((s) => [...document.querySelectorAll("#toasts .toast")].some((t) => t.textContent === s), text);

async function settingsPage(routes = {}, info = DEFAULT_INFO) {
  const page = await fakePage(env.browser, env.server.url, {
    routes: {
      "call:app.info": { data: info },
      "call:settings.get": { data: SETTINGS },
      "call:settings.set": { data: SETTINGS },
      ...routes,
    },
  });
  await openStart(page, "#settings");
  await page.waitForSelector(".settings #set-about");
  return page;
}

test("the settings page: six sections in order with their links", async () => {
  const page = await settingsPage();
  const ids = await page.$$eval(".settings .section", (els) => els.map((e) => [e.id, e.querySelector("h2").textContent]));
  assert.deepEqual(ids.map(([id]) => id), ["set-account", "set-ai", "set-live", "set-data", "set-show", "set-about"]);
  assert.deepEqual(ids.slice(1).map(([, t]) => t), ["AI 改话", "收弹幕", "数据", "显示", "关于"]);
  const links = await page.$$eval(".set-nav a", (els) => els.map((e) => e.textContent));
  assert.deepEqual(links, ids.map(([, t]) => t));
  // A link scrolls its card into view and leaves the fragment (the page's name) alone.
  await page.click('.set-nav a[href="#set-data"]');
  await page.waitForFunction(() => Math.abs(document.querySelector("#set-data").getBoundingClientRect().top - 24) < 4);
  assert.equal(await page.evaluate(() => location.hash), "#settings");
  assert.equal(await page.$eval("#main", (e) => e.dataset.drawn), "settings");
  assert.match(await page.textContent("#set-about"), /版本0\.1\.4　检查更新/);
  assert.match(await page.textContent("#set-about"), /霞鹜文楷（SIL OFL 1\.1）/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("显示: thirteen hours, the stored one chosen, and 保存 sends the four members", async () => {
  const page = await settingsPage();
  const options = await page.$$eval("#set-show select option", (els) => els.map((e) => [e.value, e.textContent]));
  assert.deepEqual(options, Array.from({ length: 13 }, (_, i) => [String(i), `${i} 点`]));
  assert.equal(await page.$eval("#set-show select", (e) => e.value), "5");
  assert.equal(await page.inputValue("#set-show input[type=text]"), "小青");
  await page.selectOption("#set-show select", "3");
  await page.uncheck('#set-show input[aria-label="显示金额"]');
  await page.fill("#set-show input[type=text]", " 小青青 ");
  const infoBefore = (await page.calls("app.info")).length;
  await page.click("#set-show .btn.yolk");
  await hasToast(page, "存好了");
  assert.deepEqual(await page.calls("settings.set"), [{ day_start_hour: 3, show_money: false, chat_auto_file: true, my_name: " 小青青 " }]);
  assert.equal((await page.calls("app.info")).length, infoBefore + 1);
  await page.context().close();

  const failing = await settingsPage({ "call:settings.set": { reject: "一天从几点开始：0~12" } });
  await failing.click("#set-show .btn.yolk");
  await failing.waitForSelector(".toast.err");
  assert.deepEqual(await toastTexts(failing), ["一天从几点开始：0~12"]);
  await failing.context().close();
});

test("AI 改话: presets, the kept mask, 试一下 and 清掉", async (t) => {
  await t.test("a preset fills address and model, leaves the key; one without a model empties it", async () => {
    const page = await settingsPage();
    await page.fill('#set-ai input[aria-label="密钥"]', "sk-typed");
    await page.click('#set-ai .presets .btn:text-is("豆包（火山方舟）")');
    assert.equal(await page.inputValue('#set-ai input[aria-label="接口地址"]'), "https://ark.cn-beijing.volces.com/api/v3");
    assert.equal(await page.inputValue('#set-ai input[aria-label="模型"]'), "");
    assert.equal(await page.inputValue('#set-ai input[aria-label="密钥"]'), "sk-typed");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "模型");
    await page.click('#set-ai .presets .btn:text-is("DeepSeek")');
    assert.equal(await page.inputValue('#set-ai input[aria-label="模型"]'), "deepseek-chat");
    await page.context().close();
  });
  await t.test("保存 sends the mask back untouched; 清掉 sends four empty members and empties the fields", async () => {
    const page = await settingsPage();
    await page.fill('#set-ai input[aria-label="模型"]', "  m2 ");
    await page.click('#set-ai .btn.yolk:text-is("保存")');
    await hasToast(page, "存好了");
    await page.click('#set-ai .btn:text-is("不用了，清掉")');
    await hasToast(page, "已清掉");
    assert.deepEqual(await page.calls("settings.set"), [
      { ai: { provider: "", base_url: "https://ai.example/v1", model: "m2", key: "******" } },
      { ai: { provider: "", base_url: "", model: "", key: "" } },
    ]);
    for (const f of ["接口地址", "模型", "密钥"]) assert.equal(await page.inputValue(`#set-ai input[aria-label="${f}"]`), "", f);
    await page.context().close();
  });
  await t.test("试一下 saves, then tests, and shows the first 20 characters", async () => {
    const page = await settingsPage({ "call:ai.test": { data: { ok: true, reply: "好的好的好的好的好的好的好的好的好的好的多出来的" } } });
    await page.click('#set-ai .btn:text-is("试一下")');
    await hasToast(page, "连上了：好的好的好的好的好的好的好的好的好的好的");
    const order = await page.evaluate(() => window.__qw.calls.map((c) => c.args?.cmd).filter((c) => c === "settings.set" || c === "ai.test"));
    assert.deepEqual(order, ["settings.set", "ai.test"]);
    await page.context().close();
    const failing = await settingsPage({ "call:ai.test": { reject: "AI 接口不认这个密钥，检查一下有没有填错" } });
    await failing.click('#set-ai .btn:text-is("试一下")');
    await failing.waitForSelector(".toast.err");
    assert.deepEqual(await toastTexts(failing, ".toast.err"), ["AI 接口不认这个密钥，检查一下有没有填错"]);
    assert.equal(await failing.$eval('#set-ai .btn:text-is("试一下")', (b) => b.disabled), false);
    await failing.context().close();
  });
});

test("收弹幕: the platform, the room and the mode, preset and sent", async () => {
  const page = await settingsPage();
  const on = () => page.$$eval("#set-live .seg.on", (els) => els.map((e) => e.textContent));
  const [plats, modes] = await page.$$eval("#set-live .segs", (gs) => gs.map((g) => [...g.children].map((b) => b.textContent)));
  assert.deepEqual(plats, ["抖音", "快手", "B站", "视频号", "小红书"]);
  assert.deepEqual(modes, ["自动跟着记", "每次问我", "不用云雀台的"]);
  assert.deepEqual(await on(), ["快手", "每次问我"]);
  await page.click('#set-live .seg:text-is("B站")');
  await page.click('#set-live .seg:text-is("自动跟着记")');
  await page.fill('#set-live input[aria-label="我的直播间"]', "  https://live.bilibili.com/9  ");
  await page.click("#set-live .btn.yolk");
  await hasToast(page, "存好了");
  assert.deepEqual(await page.calls("settings.set"), [{ danmu: { platform: "bili", room: "https://live.bilibili.com/9", yqt_mode: "auto" } }]);
  await page.context().close();

  // Nothing stored: douyin and auto.
  const bare = await settingsPage({ "call:settings.get": { data: { ...SETTINGS, danmu: {} } } });
  assert.deepEqual(await bare.$$eval("#set-live .seg.on", (els) => els.map((e) => e.textContent)), ["抖音", "自动跟着记"]);
  await bare.context().close();
});

test("数据: import through the chooser and a confirmation, export through the save dialog", async (t) => {
  const IMPORTED = { fans_new: 3, fans_merged: 1, seen_new: 0, seen_merged: 0, sessions_new: 2, contact_log_new: 0 };
  const choose = async (page, text) => {
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#set-data .import-drop")]);
    await chooser.setFiles({ name: "导出.json", mimeType: "application/json", buffer: Buffer.from(text) });
  };
  await t.test("confirmed: data.import with the text, the toast from its reply", async () => {
    const page = await settingsPage({ "call:data.import": { data: IMPORTED } });
    await choose(page, '{"kind":"wutong-export"}');
    await page.waitForSelector(".dialog");
    assert.equal(await page.textContent(".dialog h3"), "导入这份数据？");
    await page.click('.dialog .btn:text-is("导入")');
    await hasToast(page, "导进来了：新增 3 位，合并 1 位，场次 2 场");
    assert.deepEqual(await page.calls("data.import"), [{ text: '{"kind":"wutong-export"}' }]);
    await page.context().close();
  });
  await t.test("算了 and an empty file send nothing", async () => {
    const page = await settingsPage({ "call:data.import": { data: IMPORTED } });
    await choose(page, "{}");
    await page.click('.dialog .btn:text-is("算了")');
    await choose(page, "");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await page.$$eval(".dialog", (els) => els.length), 0);
    assert.deepEqual(await page.calls("data.import"), []);
    await page.context().close();
  });
  await t.test("export saved, cancelled, failing", async () => {
    const doc = { name: "粉丝数据导出_20260520.json", text: '{"kind":"wutong-export"}' };
    const page = await settingsPage({ "call:data.export": { data: doc }, save_file: { seq: [{ data: "/home/me/x.json" }, { data: null }] } });
    await page.click('#set-data .btn:has-text("导出全部数据")');
    await hasToast(page, "导出好了");
    await page.click('#set-data .btn:has-text("导出全部数据")');
    await page.waitForFunction(() => window.__qw.calls.filter((c) => c.command === "save_file").length === 2);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.deepEqual(await toastTexts(page), ["导出好了"]);
    const saves = await page.evaluate(() => window.__qw.calls.filter((c) => c.command === "save_file").map((c) => c.args));
    assert.deepEqual(saves, [doc, doc]);
    await page.context().close();
  });
});

test("关于: 检查更新 outside the program, with none, with one to install", async (t) => {
  await t.test("outside the program", async () => {
    const page = await browserPage(env.browser, env.server.url);
    await openStart(page, "#settings");
    await page.click('#set-about .btn:text-is("检查更新")');
    await hasToast(page, "浏览器里不能检查更新");
    await page.context().close();
  });
  await t.test("no update", async () => {
    const page = await settingsPage();
    await page.click('#set-about .btn:text-is("检查更新")');
    await hasToast(page, "已经是最新版本了");
    await page.context().close();
  });
  await t.test("an update: confirm, then install", async () => {
    const page = await settingsPage({ check_update: { data: { version: "0.2.0", notes: null, current: "0.1.4" } }, install_update: { hang: true } });
    await page.waitForSelector(".toast"); // the start-up notice
    await page.click('#set-about .btn:text-is("检查更新")');
    await page.waitForSelector(".dialog");
    assert.equal(await page.textContent(".dialog h3"), "有新版本 0.2.0");
    assert.equal(await page.textContent(".dialog p"), "更新后会自动重启，数据不受影响。");
    await page.click('.dialog .btn:text-is("现在更新")');
    await hasToast(page, "正在下载更新…");
    await page.waitForFunction(() => window.__qw.calls.some((c) => c.command === "install_update"));
    await page.context().close();
  });
});

test("the account section: offline, the guild line, the phone's QR code as an image", async (t) => {
  await t.test("offline: only the demo line", async () => {
    const page = await settingsPage();
    assert.equal(await page.$eval("#set-account", (s) => [...s.children].slice(1).map((e) => e.textContent).join("|")), "这是本机演示版，不联网。");
    assert.deepEqual(await page.calls("advice.list"), []);
    await page.context().close();
  });
  await t.test("the guild line follows the consent and opens the question", async () => {
    for (const [consent, label] of [[true, "已同意给公会看 · 修改"], [false, "还没同意 · 去看看"]]) {
      const page = await settingsPage(
        { "call:advice.list": { data: { items: [], joined: true, guild: "星河", consent } }, "call:cloud.refresh": { reject: "连不上服务器，检查一下网络" } },
        ONLINE,
      );
      assert.equal(await page.textContent("#set-account .guild .k"), "所在公会");
      assert.equal(await page.textContent("#set-account .guild .v"), `星河　${label}`);
      await page.click("#set-account .guild .btn");
      await page.waitForSelector(".dialog.consent");
      assert.equal(await page.textContent(".dialog.consent h3"), "给「星河」看你的粉丝数据？");
      await page.context().close();
    }
  });
  await t.test("不同意 with a failing call: the calm toast, the dialog closed", async () => {
    const page = await settingsPage(
      {
        "call:advice.list": { data: { items: [], joined: true, guild: "星河", consent: true } },
        "call:cloud.refresh": { reject: "连不上服务器，检查一下网络" },
        "call:guild.consent": { reject: "连不上服务器，检查一下网络" },
      },
      ONLINE,
    );
    await page.click("#set-account .guild .btn");
    await page.click('.dialog.consent .btn:text-is("不同意")');
    await hasToast(page, "好，公会看不到你的数据");
    assert.deepEqual(await toastTexts(page, ".toast.err"), []);
    assert.equal(await page.$$eval(".dialog", (els) => els.length), 0);
    assert.deepEqual(await page.calls("guild.consent"), [{ agree: false }]);
    await page.context().close();
  });
  await t.test("绑定手机: one call for two quick clicks, the markup only ever an image", async () => {
    const evil =
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10" onload="window.pwned=2"><script>window.pwned=1</script>' +
      '<rect width="10" height="10" fill="#000"/><text>扫我</text></svg>';
    const page = await settingsPage({ "call:phone.bind": { hang: true }, "call:cloud.refresh": { data: {} }, "call:advice.list": { data: { items: [] } } }, ONLINE);
    assert.equal(await page.$$eval("#set-account .guild", (els) => els.length), 0);
    const bind = page.locator('#set-account .btn:text-is("绑定手机")');
    await bind.click();
    await bind.click({ force: true }).catch(() => {});
    assert.equal(await bind.isDisabled(), true);
    assert.equal((await page.calls("phone.bind")).length, 1);
    await page.context().close();

    const fresh = await settingsPage({ "call:phone.bind": { data: { url: "https://m.example/b/1", svg: evil } }, "call:cloud.refresh": { data: {} } }, ONLINE);
    await fresh.click('#set-account .btn:text-is("绑定手机")');
    await fresh.waitForSelector("#set-account .qrbox img");
    await fresh.waitForFunction(() => document.querySelector("#set-account .qrbox img").complete);
    const shown = await fresh.evaluate(() => {
      const img = document.querySelector("#set-account .qrbox img");
      return {
        pwned: window.pwned,
        svgInPage: document.querySelectorAll("#set-account svg:not(.i)").length,
        src: img.getAttribute("src").slice(0, 26),
        decoded: new TextDecoder().decode(Uint8Array.from(atob(img.getAttribute("src").split(",")[1]), (c) => c.charCodeAt(0))),
        width: img.naturalWidth,
        text: document.querySelector("#set-account .qr").textContent,
      };
    });
    assert.equal(shown.pwned, undefined);
    assert.equal(shown.svgInPage, 0);
    assert.equal(shown.src, "data:image/svg+xml;base64,");
    assert.equal(shown.decoded, evil);
    assert.ok(shown.width > 0);
    assert.match(shown.text, /^用微信扫一扫10 分钟内有效。/);
    // A second click asks for a new code and replaces the one shown.
    await fresh.route_("call:phone.bind", { data: { url: "u2", svg: '<svg xmlns="http://www.w3.org/2000/svg"/>' } });
    await fresh.click('#set-account .btn:text-is("绑定手机")');
    await fresh.waitForFunction(() => document.querySelectorAll("#set-account .qrbox img").length === 1 && !atob(document.querySelector("#set-account .qrbox img").src.split(",")[1]).includes("rect"));
    assert.equal((await fresh.calls("phone.bind")).length, 2);
    await fresh.context().close();
  });
  await t.test("a failing bind shows the message and enables the button again", async () => {
    const page = await settingsPage({ "call:phone.bind": { reject: "连不上服务器，检查一下网络" }, "call:cloud.refresh": { data: {} }, "call:advice.list": { data: { items: [] } } }, ONLINE);
    await page.click('#set-account .btn:text-is("绑定手机")');
    await page.waitForSelector(".toast.err");
    assert.deepEqual(await toastTexts(page, ".toast.err"), ["连不上服务器，检查一下网络"]);
    assert.equal(await page.isDisabled('#set-account .btn:text-is("绑定手机")'), false);
    await page.context().close();
  });
});

// ---------------------------------------------------------------------------------------------------------
// Advice

const ADVICE = {
  items: [
    {
      id: "a1",
      title: "多叫叫陈哥",
      fan_call: "陈哥",
      done: false,
      from: "小周",
      day: "2026-05-19",
      body: "<b>陈哥</b>最近来得少，开播时叫他一声。",
      replies: [
        { who: "anchor", text: "好的" },
        { who: "op", text: "<img src=x onerror=window.pwned=1>" },
      ],
    },
    { id: "a2", title: "", fan_call: "", done: true, from: "", day: "2026-05-18", body: "早点开播", replies: [] },
  ],
  joined: true,
  guild: "星河",
  consent: true,
};

async function advicePage(routes = {}) {
  const page = await fakePage(env.browser, env.server.url, { routes: { "call:advice.list": { data: ADVICE }, ...routes } });
  await openStart(page, "#advice");
  await page.waitForSelector(".advice .advice-list > *");
  return page;
}

test("advice: the cards as text, reply and done, and the empty states", async (t) => {
  await t.test("cards", async () => {
    const page = await advicePage();
    assert.equal(await page.textContent(".advice .head .title"), "建议");
    const cards = await page.$$eval(".advice-item", (els) =>
      els.map((e) => ({
        cls: e.className,
        top: [...e.querySelector(".advice-top").children].map((c) => c.textContent),
        from: e.querySelector(".advice-from").textContent,
        body: e.querySelector(".advice-body").textContent,
        replies: [...e.querySelectorAll(".advice-reply")].map((r) => r.textContent),
        buttons: [...e.querySelectorAll(".btn")].map((b) => b.textContent),
        faded: getComputedStyle(e).filter,
      })),
    );
    assert.deepEqual(cards, [
      {
        cls: "task A advice-item",
        top: ["多叫叫陈哥", "关于 陈哥"],
        from: "小周 · 2026-05-19",
        body: "<b>陈哥</b>最近来得少，开播时叫他一声。",
        replies: ["我：好的", "运营：<img src=x onerror=window.pwned=1>"],
        buttons: ["回复", "做完了"],
        faded: "none",
      },
      { cls: "task C advice-item done", top: ["公会的建议", "已完成"], from: "公会运营 · 2026-05-18", body: "早点开播", replies: [], buttons: ["回复"], faded: "opacity(0.65)" },
    ]);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.$$eval(".advice img, .advice b:not(.advice-reply b)", (els) => els.length), 0);
    await page.context().close();
  });
  await t.test("a reply of spaces sends nothing; a reply and done send and redraw", async () => {
    const replied = { ...ADVICE, items: [{ ...ADVICE.items[0], replies: [...ADVICE.items[0].replies, { who: "anchor", text: "他出差了" }] }, ADVICE.items[1]] };
    const finished = { ...replied, items: [{ ...replied.items[0], done: true }, replied.items[1]] };
    const page = await advicePage({ "call:advice.reply": { data: replied }, "call:advice.done": { data: finished } });
    const first = page.locator(".advice-item").first();
    await first.locator("input").fill("   ");
    await first.locator('.btn:text-is("回复")').click();
    await first.locator("input").fill(" 他出差了");
    await first.locator("input").press("Enter");
    await hasToast(page, "回过去了");
    assert.deepEqual(await page.calls("advice.reply"), [{ id: "a1", text: " 他出差了" }]);
    await page.waitForFunction(() => document.querySelectorAll(".advice-item:first-child .advice-reply").length === 3);
    await page.locator('.advice-item >> nth=0 >> .btn:text-is("做完了")').click();
    await hasToast(page, "标成完成了");
    assert.deepEqual(await page.calls("advice.done"), [{ id: "a1" }]);
    await page.waitForFunction(() => document.querySelectorAll(".advice-item.done").length === 2);
    await page.context().close();
  });
  await t.test("empty states: joined, not joined, failing", async () => {
    for (const [route, title] of [
      [{ data: { items: [], joined: true } }, "暂时没有新建议"],
      [{ data: { items: [], joined: false } }, "还没有加入公会"],
      [{ reject: "这是本机演示版，不联网" }, "还没有加入公会"],
    ]) {
      const page = await advicePage({ "call:advice.list": route });
      assert.equal(await page.textContent(".advice .empty h3"), title);
      assert.deepEqual(await toastTexts(page, ".toast.err"), []);
      await page.context().close();
    }
  });
});

// ---------------------------------------------------------------------------------------------------------
// Feedback

test("feedback: the page's name, the screenshot's size limit, sending", async () => {
  const page = await fakePage(env.browser, env.server.url, { routes: { "call:feedback.send": { data: { ok: true } } } });
  await openStart(page, "#seen");
  await page.click('.nav[data-action="feedback"]');
  await page.waitForSelector(".dialog.feedback");
  assert.match(await page.textContent(".dialog.feedback p"), /你现在在「新面孔」页/);
  assert.equal(await page.evaluate(() => document.activeElement.tagName), "TEXTAREA");
  assert.deepEqual(await page.$eval(".dialog.feedback textarea", (e) => e.maxLength), 2000);
  assert.deepEqual(await page.$eval(".dialog.feedback input[type=text]", (e) => e.maxLength), 64);

  // Empty text: the error and the focus back.
  await page.fill(".dialog.feedback textarea", "  ");
  await page.click('.dialog.feedback .btn:text-is("发送")');
  await page.waitForSelector(".toast.err");
  assert.deepEqual(await toastTexts(page, ".toast.err"), ["写一句遇到了什么问题"]);
  assert.equal(await page.evaluate(() => document.activeElement.tagName), "TEXTAREA");

  const attach = async (size) => {
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click('.dialog.feedback .btn:text-is("附一张截图")')]);
    await chooser.setFiles({ name: `shot${size}.png`, mimeType: "image/png", buffer: Buffer.alloc(size, 7) });
  };
  await attach(2097153);
  await page.waitForFunction(() => document.querySelectorAll(".toast.err").length === 2);
  assert.equal((await toastTexts(page, ".toast.err"))[1], "截图太大了，最大 2MB");
  assert.equal(await page.$eval(".dialog.feedback input[type=file]", (e) => e.files.length), 0);
  assert.equal(await page.textContent(".dialog.feedback .attach span"), "");
  await attach(2097152);
  await page.waitForFunction(() => document.querySelector(".dialog.feedback .attach span").textContent !== "");
  assert.equal(await page.textContent(".dialog.feedback .attach span"), "已附上：shot2097152.png");

  await page.fill(".dialog.feedback textarea", "收不到弹幕");
  await page.fill(".dialog.feedback input[type=text]", "wx123");
  await page.click('.dialog.feedback .btn:text-is("发送")');
  await hasToast(page, "收到了，谢谢！我们会尽快看");
  const [sent] = await page.calls("feedback.send");
  assert.deepEqual({ ...sent, image: sent.image.slice(0, 22) }, { text: "收不到弹幕", contact: "wx123", page: "新面孔", image: "data:image/png;base64," });
  assert.equal(Buffer.from(sent.image.split(",")[1], "base64").length, 2097152);
  assert.equal(await page.$$eval(".dialog", (els) => els.length), 0);
  await page.context().close();
});
