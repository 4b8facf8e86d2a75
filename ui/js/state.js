// The page state that the frame and the pages share: the last app.info reply and the page shown, and the way
// to another page. The frame hands in its navigation at start-up, so that no page imports the frame.

import { call } from "./bridge.js";

export const state = { info: null, page: null };

// Calls app.info and keeps the reply in state.info; a failure reaches the caller.
export async function refreshInfo() {
  const info = await call("app.info");
  state.info = info;
  return info;
}

let navigate = async () => {};

// The frame's page drawing, set once by the frame.
export function setNavigator(fn) {
  navigate = fn;
}

// Draws a page into the main area (see the frame's go).
export function go(page, opts = {}) {
  return navigate(page, opts);
}

// ---------------------------------------------------------------------------------------------------------
// What a drawn page holds outside its own elements

// A page's elements go when another page is drawn, and with them the listeners on those elements. What a
// page adds to the lasting parts (the document, the window, the main area) and its timers would outlive it
// and keep its rows reachable, so they go through the page's scope, which ends them all when the page is
// left. A scope already ended adds nothing: a reply that comes after its page was left draws nothing that
// lasts.
export class PageScope {
  #ends = new Set();
  #left = false;

  get left() {
    return this.#left;
  }

  // Runs `fn` when the page is left; returns the function that runs it now instead (once either way).
  onLeave(fn) {
    if (this.#left) {
      fn();
      return () => {};
    }
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      this.#ends.delete(run);
      fn();
    };
    this.#ends.add(run);
    return run;
  }

  // Adds a listener that is removed when the page is left; returns the function that removes it sooner.
  listen(target, type, fn, opts) {
    if (this.#left) return () => {};
    target.addEventListener(type, fn, opts);
    return this.onLeave(() => target.removeEventListener(type, fn, opts));
  }

  // setTimeout that does not run once the page is left; returns the function that clears it sooner.
  timeout(fn, ms) {
    if (this.#left) return () => {};
    let off = null;
    const id = setTimeout(() => {
      off();
      fn();
    }, ms);
    off = this.onLeave(() => clearTimeout(id));
    return off;
  }

  leave() {
    this.#left = true;
    for (const run of [...this.#ends]) run();
  }
}

let current = new PageScope();

// The scope of the page being drawn, asked at the start of its drawing.
export function pageScope() {
  return current;
}

// Ends the scope of the page shown and begins the next page's; the frame calls it before it draws a page.
export function nextPageScope() {
  current.leave();
  current = new PageScope();
  return current;
}
