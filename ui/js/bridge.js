// The command bridge: the only code that touches the program's page-API global `window.qwHost`.
// Inside the program every record, live and server method goes through `call`; opened in an ordinary
// browser (a test server that serves ui/), `call` posts to "/api/call" instead and the native commands
// answer null.

const host = globalThis.qwHost;

// True inside the program: the page-API global is there. Pages ask this instead of touching the global,
// so that "null because we run in a browser" can be told from "null as the program's answer".
export const inApp = typeof host?.invoke === "function";

// A rejection always carries a plain string, whatever the host or the network threw.
function reason(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string" && e.message) return e.message;
  return String(e);
}

async function postCall(cmd, args) {
  let res;
  try {
    res = await fetch("/api/call", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ cmd, args }),
    });
  } catch (e) {
    throw reason(e);
  }
  let reply;
  try {
    // The same decoding and parse as `res.json()`, but the bytes are decoded in one go once they have all
    // come: Chromium decodes a body for `json()` piece by piece as it arrives, which makes the reading of a
    // big streamer's fans list (tens of MB) about a fifth slower.
    reply = JSON.parse(new TextDecoder().decode(await res.arrayBuffer()));
  } catch (e) {
    throw `读不懂本机回的东西（${res.status}）`;
  }
  if (!reply || typeof reply !== "object") throw `读不懂本机回的东西（${res.status}）`;
  if (reply.ok === false) throw typeof reply.error === "string" ? reply.error : reason(reply.error);
  return reply.data ?? null;
}

// Runs one method of the program. Resolves its JSON reply; rejects with its message text.
export async function call(cmd, args = {}) {
  if (!inApp) return postCall(cmd, args);
  try {
    return await host.invoke("call", { cmd, args });
  } catch (e) {
    throw reason(e);
  }
}

// Invokes a page command by name (check_update, install_update). Outside the program: null.
export async function native(cmd, args = {}) {
  if (!inApp) return null;
  try {
    return await host.invoke(cmd, args);
  } catch (e) {
    throw reason(e);
  }
}

// Saves `text` into a file the user picks. Resolves the saved path, or a false value when cancelled.
// Outside the program the text is offered as a download and the name is the answer.
export async function saveFile(name, text) {
  if (inApp) {
    try {
      return await host.invoke("save_file", { name, text });
    } catch (e) {
      throw reason(e);
    }
  }
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 2000);
  return name;
}

// Opens the page's own file chooser. Resolves the chosen file's text, or null when none was chosen.
export function pickFile(accept = ".json") {
  return new Promise((resolve, reject) => {
    const input = document.createElement("input");
    input.type = "file";
    input.accept = accept;
    input.style.display = "none";
    let settled = false;
    const done = (v, fail) => {
      if (settled) return;
      settled = true;
      input.remove();
      fail ? reject(v) : resolve(v);
    };
    input.addEventListener("change", () => {
      const file = input.files && input.files[0];
      if (!file) return done(null);
      file.text().then((t) => done(t), (e) => done(reason(e), true));
    });
    input.addEventListener("cancel", () => done(null));
    document.body.appendChild(input);
    input.click();
  });
}

// Copies `text` to the clipboard; falls back to a hidden text area and the copy command.
// Resolves whether copying worked.
export async function copy(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    Object.assign(area.style, { position: "fixed", top: "0", left: "0", opacity: "0", pointerEvents: "none" });
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}
