// Building blocks of the Kiosk Manager's pages: cards, settings rows bound to
// the kiosk settings route, buttons that show their work, and an error line
// that shows a route's refusal text.

import { errorText } from "../lib/api.js";
import { h, icon, toast } from "../lib/dom.js";

export function card(title, sub, ...body) {
  return h("section", { class: "card" }, h("h2", null, title), sub ? h("p", { class: "sub" }, sub) : null, ...body);
}

// A card whose head holds actions at the right.
export function cardWithActions(title, sub, actions, ...body) {
  return h(
    "section",
    { class: "card" },
    h("div", { class: "card-head" }, h("div", null, h("h2", null, title), sub ? h("p", { class: "sub" }, sub) : null), h("div", { class: "row" }, actions)),
    ...body,
  );
}

// A line that shows nothing, a refusal, a warning or a success.
export function messageLine() {
  const el = h("div", { class: "notice", hidden: true, role: "status", "aria-live": "polite" });
  el.show = (text, kind = "bad") => {
    el.hidden = !text;
    el.className = `notice ${kind}`;
    el.textContent = text || "";
  };
  el.error = (err) => el.show(errorText(err), "bad");
  el.clear = () => el.show("");
  // A refusal that no longer holds goes; a success message stays.
  el.clearError = () => {
    if (el.classList.contains("bad")) el.clear();
  };
  return el;
}

// A button that runs `action` once at a time: it shows a spinner while the
// call is out and reports a failure in `line` (or a toast).
export function actionButton(label, action, { kind = "", iconName, line, title } = {}) {
  const btn = h("button", { type: "button", class: kind, title }, iconName ? icon(iconName) : null, h("span", null, label));
  btn.addEventListener("click", async () => {
    if (btn.disabled) return;
    btn.disabled = true;
    const spin = h("span", { class: "spinner" });
    btn.prepend(spin);
    if (line) line.clear();
    try {
      await action();
    } catch (err) {
      if (line) line.error(err);
      else toast(errorText(err), "bad");
    } finally {
      spin.remove();
      btn.disabled = false;
    }
  });
  return btn;
}

// Asks before an action that others feel (signing everybody out): resolves
// true only when the operator confirms; Escape or Cancel is no.
export function confirmAction({ title, text, confirm, kind = "danger" }) {
  return new Promise((resolve) => {
    const yes = h("button", { type: "button", class: kind }, confirm);
    const no = h("button", { type: "button", class: "secondary" }, "Cancel");
    const dialog = h("dialog", { "aria-labelledby": "confirm-title" }, h("h2", { id: "confirm-title" }, title), h("p", { class: "muted" }, text), h("div", { class: "row", style: "justify-content:flex-end" }, no, yes));
    let answer = false;
    yes.addEventListener("click", () => {
      answer = true;
      dialog.close();
    });
    no.addEventListener("click", () => dialog.close());
    dialog.addEventListener("close", () => {
      dialog.remove();
      resolve(answer);
    });
    document.body.append(dialog);
    dialog.showModal();
    no.focus();
  });
}

export function settingRow(label, help, control, id) {
  const err = h("span", { class: "err", hidden: true });
  const row = h(
    "div",
    { class: "setting" },
    h("div", { class: "label" }, h("label", { for: id }, h("b", null, label)), help ? h("span", null, help) : null, err),
    h("div", { class: "control" }, control),
  );
  row.showError = (text) => {
    err.hidden = !text;
    err.textContent = text || "";
    row.classList.toggle("error", !!text);
  };
  return row;
}

let uid = 0;
const nextId = (key) => `f-${key}-${++uid}`;

// The settings bindings: each control reads its value from `store.get(key)`
// and writes through `store.save({key: value})`, which calls the route that
// owns the key; a refusal puts the control back and shows the route's text.
export function switchSetting(store, key, label, help, { disabledReason } = {}) {
  const id = nextId(key);
  const input = h("input", { type: "checkbox", class: "switch", id, role: "switch" });
  const row = settingRow(label, help, input, id);
  const sync = () => {
    const v = store.get(key);
    input.checked = v === true;
    input.disabled = v === undefined || !!(disabledReason && disabledReason());
  };
  input.addEventListener("change", async () => {
    row.showError("");
    const want = input.checked;
    try {
      await store.save({ [key]: want });
    } catch (err) {
      sync();
      row.showError(errorText(err));
    }
  });
  store.watch(sync);
  sync();
  row.sync = sync;
  return row;
}

export function selectSetting(store, key, label, help, options) {
  const id = nextId(key);
  const select = h("select", { id });
  const row = settingRow(label, help, select, id);
  const build = () => {
    const opts = typeof options === "function" ? options() : options;
    const v = store.get(key);
    const values = opts.map((o) => o.value);
    const list = values.includes(v) || v === undefined ? opts : [...opts, { value: v, label: `${v} (stored value)` }];
    select.replaceChildren(...list.map((o) => h("option", { value: o.value }, o.label)));
    if (v !== undefined) select.value = v;
    select.disabled = v === undefined;
  };
  select.addEventListener("change", async () => {
    row.showError("");
    try {
      await store.save({ [key]: select.value });
    } catch (err) {
      row.showError(errorText(err));
      build();
    }
  });
  store.watch(build);
  build();
  row.rebuild = build;
  return row;
}

export function rangeSetting(store, key, label, help, { min, max, step, format = (v) => String(v) }) {
  const id = nextId(key);
  const input = h("input", { type: "range", id, min, max, step });
  const out = h("output", { for: id });
  const row = settingRow(label, help, [input, out], id);
  row.classList.add("vertical");
  const sync = () => {
    const v = store.get(key);
    if (typeof v === "number") {
      input.value = v;
      out.textContent = format(v);
    }
    input.disabled = typeof v !== "number";
  };
  input.addEventListener("input", () => {
    out.textContent = format(Number(input.value));
  });
  input.addEventListener("change", async () => {
    row.showError("");
    try {
      await store.save({ [key]: Number(input.value) });
    } catch (err) {
      row.showError(errorText(err));
      sync();
    }
  });
  store.watch(sync);
  sync();
  return row;
}

export function numberSetting(store, key, label, help, { min, max, step = 1, unit = "" } = {}) {
  const id = nextId(key);
  const input = h("input", { type: "number", id, min, max, step });
  const row = settingRow(label, help, [input, unit ? h("span", { class: "muted small" }, unit) : null], id);
  const sync = () => {
    const v = store.get(key);
    if (document.activeElement !== input) input.value = v === undefined || v === null ? "" : v;
    input.disabled = v === undefined;
  };
  input.addEventListener("change", async () => {
    row.showError("");
    const n = Number(input.value);
    if (input.value === "" || !Number.isFinite(n)) {
      row.showError("Enter a number.");
      return;
    }
    try {
      await store.save({ [key]: n });
    } catch (err) {
      row.showError(errorText(err));
      sync();
    }
  });
  store.watch(sync);
  sync();
  return row;
}

export function textSetting(store, key, label, help, { placeholder = "", width = "22em" } = {}) {
  const id = nextId(key);
  const input = h("input", { type: "text", id, placeholder, style: `width:${width}` });
  const row = settingRow(label, help, input, id);
  const sync = () => {
    const v = store.get(key);
    if (document.activeElement !== input) input.value = v === undefined || v === null ? "" : String(v);
    input.disabled = v === undefined;
  };
  input.addEventListener("change", async () => {
    row.showError("");
    try {
      await store.save({ [key]: input.value.trim() });
    } catch (err) {
      row.showError(errorText(err));
      sync();
    }
  });
  store.watch(sync);
  sync();
  return row;
}

// A polling loop that stops when the page is left; `fn` may be async.
export function every(ms, fn, { immediate = true } = {}) {
  let stopped = false;
  let timer = null;
  const tick = async () => {
    if (stopped) return;
    try {
      await fn();
    } catch {
      // each caller shows its own failures
    }
    if (!stopped) timer = setTimeout(tick, ms);
  };
  if (immediate) tick();
  else timer = setTimeout(tick, ms);
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

export function metric(label, unit = "") {
  const v = h("span", null, "—");
  const u = unit ? h("small", null, unit) : null;
  const side = h("div", { class: "s" });
  const el = h("div", { class: "metric" }, h("div", { class: "k" }, label), h("div", { class: "v" }, v, u), side);
  el.set = (text, kind) => {
    v.textContent = text;
    el.dataset.kind = kind || "";
  };
  el.side = (text) => {
    side.textContent = text || "";
  };
  return el;
}
