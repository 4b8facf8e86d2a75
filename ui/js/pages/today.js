// This page is not built yet; the frame can already navigate to it.

import { h } from "../ui.js";

export function render(main) {
  main.appendChild(h("div", { class: "page" }, h("div", { class: "card placeholder" }, "还没做好")));
}
