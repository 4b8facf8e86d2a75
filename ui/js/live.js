// The live panel and the status polling. While a collection runs, `danmu.status` is asked every 3 s on
// whatever page is shown, because each status call also runs the program's live bookkeeping step.

import { call } from "./bridge.js";
import { h } from "./ui.js";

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

// The panel at the top of the sessions page. Not built yet: it comes with the live-panel work.
export function panel() {
  return h("div", { class: "livebox card placeholder" }, "还没做好");
}
