// Whole flows of the server methods in Chromium: the pages against qw-serve and the real dispatcher, whose
// server settings point at the loopback fake of the maker's server. The guild's consent asked at start,
// the advice read and answered, the phone bound with its QR code, feedback sent.

import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, startQwServe, startFakeServer, browserPage, openStart } from "./lib/harness.mjs";
import { NOW } from "./lib/fixture.mjs";

const env = useBrowser();

const QR = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><script>window.pwned=1</script><rect width="2" height="2"/></svg>';

const ADVICE = [
  { id: "a1", title: "多叫叫陈哥", fan_call: "陈哥", done: false, from: "小周", day: "2026-05-19", body: "陈哥最近来得少，开播时叫他一声。", replies: [] },
];

async function online(t) {
  const fake = await startFakeServer();
  t.after(() => fake.close());
  await fake.always("/sync", { actions: [], advice: ADVICE, guild: "星河", consent: false });
  await fake.always("/bind", { url: "https://m.example/bind/1", svg: QR });
  const serve = await startQwServe(["--now", String(NOW), "--server", fake.origin, "--reply-key", fake.key]);
  t.after(() => serve.close());
  const page = await browserPage(env.browser, serve.url);
  t.after(() => page.context().close());
  return { fake, page };
}

const hasToast = (page, text) =>
  page.waitForFunction((s) => [...document.querySelectorAll("#toasts .toast")].some((t) => t.textContent === s), text);

test("consent at start, advice answered, the phone bound, feedback sent", async (t) => {
  const { fake, page } = await online(t);
  await openStart(page, "#advice");

  // The refresh at start synchronises; the guild that has not been agreed to asks once.
  await page.waitForSelector(".dialog.consent");
  assert.equal(await page.textContent(".dialog.consent h3"), "给「星河」看你的粉丝数据？");
  await fake.always("/sync", { actions: [], advice: ADVICE, guild: "星河", consent: true });
  await page.click('.dialog.consent .btn:text-is("同意")');
  await hasToast(page, "好了，公会能给你提建议了");
  assert.deepEqual((await fake.seen("/guild/consent")).map((b) => b.agree), [true]);

  // The advice the synchronisation brought, answered and done.
  await page.click('.nav[data-page="advice"]');
  await page.waitForSelector(".advice-item");
  assert.equal(await page.textContent(".advice-item .advice-body"), "陈哥最近来得少，开播时叫他一声。");
  const replied = [{ ...ADVICE[0], replies: [{ who: "anchor", text: "已经私聊过了" }] }];
  await fake.always("/sync", { actions: [], advice: replied, guild: "星河", consent: true });
  await page.fill(".advice-item input", "已经私聊过了");
  await page.click('.advice-item .btn:text-is("回复")');
  await hasToast(page, "回过去了");
  await page.waitForSelector(".advice-item .advice-reply");
  assert.equal(await page.textContent(".advice-item .advice-reply"), "我：已经私聊过了");
  const [reply] = await fake.seen("/advice/reply");
  assert.deepEqual([reply.id, reply.text], ["a1", "已经私聊过了"]);
  await fake.always("/sync", { actions: [], advice: [{ ...replied[0], done: true }], guild: "星河", consent: true });
  await page.click('.advice-item .btn:text-is("做完了")');
  await hasToast(page, "标成完成了");
  await page.waitForSelector(".advice-item.done");
  assert.equal((await fake.seen("/advice/done"))[0].id, "a1");

  // The settings show the guild as agreed, and bind the phone: the code is an image, its script never runs.
  await page.click('.nav[data-page="settings"]');
  await page.waitForSelector("#set-account .guild");
  assert.equal(await page.textContent("#set-account .guild .v"), "星河　已同意给公会看 · 修改");
  await page.click('#set-account .btn:text-is("绑定手机")');
  await page.waitForSelector("#set-account .qrbox img");
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal((await fake.seen("/bind")).length, 1);

  // Feedback from the settings page.
  await page.click('.nav[data-action="feedback"]');
  await page.fill(".dialog.feedback textarea", "收不到弹幕");
  await page.fill(".dialog.feedback input[type=text]", "wx123");
  await page.click('.dialog.feedback .btn:text-is("发送")');
  await hasToast(page, "收到了，谢谢！我们会尽快看");
  const [sent] = await fake.seen("/feedback");
  assert.equal(sent.text, "收不到弹幕");
  assert.equal(sent.contact, "wx123");
  assert.equal(sent.page, "设置");
  assert.deepEqual(page.errors, []);
});
