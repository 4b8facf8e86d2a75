// Screenshots of the working pages at the window's size, 1320 × 860, against qw-serve and the real
// dispatcher on a fresh data folder holding the fixture store (a few dozen fans, people seen, sessions):
// today, fans, a fan's drawer, people seen, sessions and one session. For review by eye; rerun at will.
//
//   node tests/pages/shots.mjs [OUT_DIR]      (default: build/screens; qw-serve from $QW_SERVE,
//                                              else build/tools/qw-serve)

import { mkdir } from "node:fs/promises";
import { existsSync } from "node:fs";
import path from "node:path";
import { ROOT, launch, startQwServe, browserPage, openStart } from "./lib/harness.mjs";
import { NOW, seed } from "./lib/fixture.mjs";

const out = path.resolve(process.argv[2] || path.join(ROOT, "build", "screens"));
if (!process.env.QW_SERVE) {
  const built = path.join(ROOT, "build", "tools", "qw-serve");
  if (existsSync(built)) process.env.QW_SERVE = built;
}

const serve = await startQwServe(["--now", String(NOW)]);
const browser = await launch();
try {
  await seed(serve.url);
  await mkdir(out, { recursive: true });
  const page = await browserPage(browser, serve.url);
  // Movements finish at once, so every shot shows the settled page.
  await page.emulateMedia({ reducedMotion: "reduce" });
  const shot = async (name) => {
    await page.evaluate(() => document.fonts.ready);
    const file = path.join(out, `${name}.png`);
    await page.screenshot({ path: file });
    console.log(`screenshot: ${file}`);
  };

  await openStart(page, "#today");
  await page.waitForSelector(".today .task");
  await shot("today");

  await page.click('.nav[data-page="fans"]');
  await page.waitForSelector(".fans .people .row");
  await shot("fans");

  await page.click(".fans .people .row");
  await page.waitForSelector(".drawer.on");
  // In its place: with reduced motion it stands there at once, without the slide.
  await page.waitForFunction(() => getComputedStyle(document.querySelector(".drawer")).transform === "none");
  await shot("fan-drawer");
  await page.click('.drawer .tab[data-tab="送礼"]');
  await shot("fan-drawer-gifts");
  await page.click(".drawer .close");
  await page.waitForSelector(".drawer", { state: "detached" });

  await page.click('.nav[data-page="seen"]');
  await page.waitForSelector(".seen .people .row");
  await shot("seen");

  await page.click('.nav[data-page="sessions"]');
  await page.waitForSelector(".session-card");
  await shot("sessions");

  await page.click(".session-card");
  await page.waitForSelector(".session .cells");
  await shot("session");
} finally {
  await browser.close();
  await serve.close();
}
