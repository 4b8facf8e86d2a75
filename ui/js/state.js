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
