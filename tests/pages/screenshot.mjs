// Takes a screenshot of the start page at the window's size, 1320 x 860, against the fake page-API global
// with a demo build's app.info, so the look can be reviewed by eye.
//
//   node tests/pages/screenshot.mjs [OUT.png] [#fragment]     (default: build/screens/start.png, #today)

import { mkdir } from "node:fs/promises";
import path from "node:path";
import { ROOT, serveUi, launch, fakePage, openStart } from "./lib/harness.mjs";

const out = path.resolve(process.argv[2] || path.join(ROOT, "build", "screens", "start.png"));
const fragment = process.argv[3] || "#today";

const server = await serveUi();
const browser = await launch();
try {
  const page = await fakePage(browser, server.url);
  await openStart(page, fragment);
  await page.evaluate(() => document.fonts.ready);
  await mkdir(path.dirname(out), { recursive: true });
  await page.screenshot({ path: out });
  console.log(`screenshot: ${out}`);
} finally {
  await browser.close();
  await server.close();
}
