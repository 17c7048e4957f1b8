// Small DOM helpers: an element builder, the icon set, toasts and number
// formats. No framework: pages build their DOM once and update text and
// attributes in place.

const SVG_NS = "http://www.w3.org/2000/svg";

// h("div", {class: "x", onclick: fn}, child, "text", [more]) builds an element.
// Attributes starting with "on" become listeners; `null`/`false` skip it.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  setAttrs(el, attrs);
  append(el, children);
  return el;
}

function setAttrs(el, attrs) {
  if (!attrs) return;
  for (const [k, v] of Object.entries(attrs)) {
    if (v === null || v === undefined || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") {
      el.addEventListener(k.slice(2), v);
    } else if (k === "class") {
      el.className = v;
    } else if (k === "dataset") {
      Object.assign(el.dataset, v);
    } else if (k in el && typeof v !== "string") {
      el[k] = v;
    } else {
      el.setAttribute(k, v === true ? "" : String(v));
    }
  }
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

// Replaces an element's children.
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// Line icons on a 24-unit grid, drawn with the current text colour.
const ICONS = {
  status: "M3 12h4l3-8 4 16 3-8h4",
  camera: "M4 8h3l2-3h6l2 3h3v11H4z M12 17a4 4 0 1 0 0-8 4 4 0 0 0 0 8z",
  control: "M4 6h10 M18 6h2 M4 12h4 M12 12h8 M4 18h12 M20 18h0 M16 4v4 M10 10v4 M18 16v4",
  content: "M4 5h16v14H4z M4 9h16 M8 13h5 M8 16h8",
  themes: "M12 3a9 9 0 1 0 0 18c1.5 0 2-1 2-2s-1-1.5-1-2.5S14 15 15.5 15H18a3 3 0 0 0 3-3 9 9 0 0 0-9-9z M7.5 11.5h0 M10 7.5h0 M14.5 7.5h0",
  output: "M4 12a8 8 0 0 1 16 0 M7.5 12a4.5 4.5 0 0 1 9 0 M12 12v8 M9 20h6",
  network: "M2.5 9a14 14 0 0 1 19 0 M5.5 12.5a9.5 9.5 0 0 1 13 0 M8.5 16a5 5 0 0 1 7 0 M12 19.5h0",
  tests: "M9 3h6 M10 3v6l-5 9a2 2 0 0 0 1.8 3h10.4a2 2 0 0 0 1.8-3l-5-9V3 M7.5 15h9",
  record: "M12 12m-7 0a7 7 0 1 0 14 0a7 7 0 1 0-14 0 M12 12m-3 0a3 3 0 1 0 6 0a3 3 0 1 0-6 0",
  play: "M7 5l12 7-12 7z",
  stop: "M6 6h12v12H6z",
  window: "M3 5h18v14H3z M3 9h18",
  help: "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z M9.5 9a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.7v.5 M12 17h0",
  refresh: "M20 11a8 8 0 0 0-14.9-3.5 M4 4v4h4 M4 13a8 8 0 0 0 14.9 3.5 M20 20v-4h-4",
  home: "M4 11l8-7 8 7 M6 9.5V20h12V9.5",
  folder: "M3 6h6l2 2h10v11H3z",
  check: "M5 12.5l4.5 4.5L19 7",
  alert: "M12 3l9.5 17h-19z M12 10v4.5 M12 17.5h0",
  menu: "M4 7h16 M4 12h16 M4 17h16",
  chat: "M4 5h16v11H9l-5 4z",
  download: "M12 4v11 M7 10.5l5 5 5-5 M5 20h14",
  trash: "M5 7h14 M10 7V4h4v3 M7 7l1 13h8l1-13",
  key: "M14.5 9.5m-4.5 0a4.5 4.5 0 1 0 9 0a4.5 4.5 0 1 0-9 0 M11 12.5L4 19.5 M6.5 17l2 2",
  x: "M6 6l12 12 M18 6L6 18",
};

export function icon(name, cls) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", "1.8");
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("stroke-linejoin", "round");
  svg.setAttribute("aria-hidden", "true");
  if (cls) svg.setAttribute("class", cls);
  const path = document.createElementNS(SVG_NS, "path");
  path.setAttribute("d", ICONS[name] || ICONS.status);
  svg.append(path);
  return svg;
}

// The product mark: a hand's pointing finger inside a ring.
export function logo() {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 32 32");
  svg.setAttribute("aria-hidden", "true");
  svg.innerHTML =
    '<defs><linearGradient id="qmg" x1="0" y1="0" x2="1" y2="1">' +
    '<stop offset="0" stop-color="#4fb4ff"/><stop offset="1" stop-color="#6d5dfc"/></linearGradient></defs>' +
    '<rect x="1" y="1" width="30" height="30" rx="9" fill="url(#qmg)"/>' +
    '<circle cx="16" cy="16" r="8.5" fill="none" stroke="#fff" stroke-opacity=".45" stroke-width="1.6"/>' +
    '<circle cx="16" cy="16" r="3.2" fill="#fff"/>' +
    '<path d="M16 4.5v4 M16 23.5v4 M4.5 16h4 M23.5 16h4" stroke="#fff" stroke-width="1.8" stroke-linecap="round"/>';
  return svg;
}

let toastBox = null;
// A short message in the corner; `kind` is "good", "bad" or "" (information).
export function toast(message, kind = "", ms = 4200) {
  if (!toastBox) {
    toastBox = h("div", { class: "toasts", role: "status", "aria-live": "polite" });
    document.body.append(toastBox);
  }
  const el = h("div", { class: `toast ${kind}` }, message);
  toastBox.append(el);
  setTimeout(() => el.remove(), kind === "bad" ? Math.max(ms, 7000) : ms);
}

export function fmt(value, digits = 1) {
  if (value === null || value === undefined || Number.isNaN(value)) return "—";
  if (typeof value !== "number") return String(value);
  return value.toFixed(digits);
}

export function fmtAge(ms) {
  if (ms === null || ms === undefined) return "never";
  if (ms < 1000) return `${Math.round(ms)} ms`;
  if (ms < 60000) return `${(ms / 1000).toFixed(1)} s`;
  return `${Math.round(ms / 60000)} min`;
}

export function pill(text, kind = "") {
  return h("span", { class: `pill ${kind}` }, text);
}

// The text sits in a span of its own, so that a pill short of room ends in
// an ellipsis instead of being cut.
export function setPill(el, text, kind = "") {
  el.className = `pill ${kind}`;
  el.replaceChildren(h("span", { class: "t" }, text));
}
