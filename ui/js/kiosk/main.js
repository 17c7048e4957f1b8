// The Kiosk Manager: one page at a time (chosen by the address's #/name),
// the live socket, the settings stores and the frame around the pages.

import { ApiError, errorText, get, post } from "../lib/api.js";
import { fill, h, icon, logo, setPill, toast } from "../lib/dom.js";
import { applyTheme, loadTheme } from "../lib/theme.js";
import { LiveSocket } from "../lib/ws.js";
import { feedbackBanner, openFeedback } from "./feedback.js";
import { Store } from "./store.js";
import { actionButton } from "./widgets.js";

import * as camera from "./pages/camera.js";
import * as content from "./pages/content.js";
import * as control from "./pages/control.js";
import * as network from "./pages/network.js";
import * as output from "./pages/output.js";
import * as recording from "./pages/recording.js";
import * as status from "./pages/status.js";
import * as tests from "./pages/tests.js";
import * as themes from "./pages/themes.js";

const PAGES = [
  { id: "status", title: "Status", icon: "status", group: "Monitor", mod: status },
  { id: "camera", title: "Camera Setup", icon: "camera", group: "Set up", mod: camera },
  { id: "control", title: "Control", icon: "control", group: "Set up", mod: control },
  { id: "content", title: "Content", icon: "content", group: "Set up", mod: content },
  { id: "themes", title: "Themes", icon: "themes", group: "Set up", mod: themes },
  { id: "output", title: "Output", icon: "output", group: "Set up", mod: output },
  { id: "network", title: "Network", icon: "network", group: "Set up", mod: network },
  { id: "tests", title: "Test runs", icon: "tests", group: "Main", mod: tests, main: true },
  { id: "recording", title: "Recording Studio", icon: "record", group: "Main", mod: recording, main: true },
];

const socket = new LiveSocket();

// The kiosk settings: read from /api/kiosk/status, written through
// /api/kiosk/config; live messages from other windows keep them current.
const kiosk = new Store(
  async () => (await get("/api/kiosk/status")).config,
  (patch) => post("/api/kiosk/config", patch),
);

const ctx = {
  socket,
  kiosk,
  features: { main: false },
  live: { runtime: null, lastFast: null, fastTimes: [], contentWindow: null },
};

// --- fit: the layout is designed for the window it is opened in; on
// screens larger than the design size the whole console scales up. ---
function fit() {
  const design = window.__KIOSK_FIT || { w: 1440, h: 900 };
  const box = document.getElementById("fit");
  const s = Math.max(1, Math.min(innerWidth / design.w, innerHeight / design.h));
  box.style.transform = s === 1 ? "" : `scale(${s})`;
  box.style.width = `${innerWidth / s}px`;
  box.style.height = `${innerHeight / s}px`;
}

// --- navigation ---
let current = null;

function pageFromHash() {
  const id = (location.hash.match(/^#\/([\w-]+)/) || [])[1];
  const page = PAGES.find((p) => p.id === id && (!p.main || ctx.features.main));
  return page || PAGES[0];
}

function buildNav() {
  const nav = document.getElementById("nav");
  const items = [];
  let group = null;
  for (const p of PAGES) {
    if (p.main && !ctx.features.main) continue;
    if (p.group !== group) {
      group = p.group;
      items.push(h("div", { class: "group" }, group === "Main" ? "Main feature set" : group));
    }
    items.push(h("a", { href: `#/${p.id}`, dataset: { page: p.id } }, icon(p.icon), h("span", null, p.title)));
  }
  fill(nav, items);
}

function show() {
  const page = pageFromHash();
  if (current && current.unmount) current.unmount();
  kiosk.clearPageWatchers();
  const box = document.getElementById("content");
  box.replaceChildren();
  document.getElementById("page-title").textContent = page.title;
  document.title = `${page.title} · Quillmote Kiosk Manager`;
  for (const a of document.querySelectorAll("#nav a")) {
    if (a.dataset.page === page.id) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  document.body.classList.remove("nav-open");
  document.getElementById("menu-btn").setAttribute("aria-expanded", "false");
  current = page.mod.mount(box, ctx) || null;
  ctx.currentPage = page.id;
}

// --- the top bar: live state chips and the show controls ---
function buildTopbar() {
  const chips = document.getElementById("chips");
  const cam = h("span", { class: "pill", id: "chip-camera" }, "Camera …");
  const track = h("span", { class: "pill", id: "chip-tracking" }, "Tracking …");
  const win = h("span", { class: "pill", id: "chip-window" }, "Content window …");
  fill(chips, cam, track, win);

  const menu = document.getElementById("menu-btn");
  menu.append(icon("menu"));
  const setDrawer = (open) => {
    document.body.classList.toggle("nav-open", open);
    menu.setAttribute("aria-expanded", String(open));
    if (open) document.querySelector("#nav a[aria-current]")?.focus();
  };
  menu.addEventListener("click", (ev) => {
    ev.stopPropagation();
    setDrawer(!document.body.classList.contains("nav-open"));
  });
  // On a phone the page list is a drawer: Escape or a tap beside it closes it.
  addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && document.body.classList.contains("nav-open")) {
      setDrawer(false);
      menu.focus();
    }
  });
  document.querySelector(".main").addEventListener("click", () => {
    if (document.body.classList.contains("nav-open")) setDrawer(false);
  });

  const start = actionButton(
    "Start show",
    async () => {
      const r = await post("/api/kiosk/launch", { page: "public.html" });
      toast(r.message || "Launched", "good");
      refreshWindow();
    },
    { kind: "primary", iconName: "play", title: "Open the public page in the content window" },
  );
  start.querySelector("span").classList.add("label-long");
  const help = actionButton(
    "Help",
    async () => {
      const page = encodeURIComponent(ctx.currentPage || "");
      const r = await post(`/api/help?page=${page}`);
      toast(`Opened the manual in the default browser: ${r.url}`);
    },
    { kind: "ghost", iconName: "help", title: "Open the online manual for this page" },
  );
  help.querySelector("span").classList.add("label-long");
  const feedback = h("button", { type: "button", class: "ghost", title: "Send feedback or ask for support", "aria-label": "Feedback", onclick: () => openFeedback() }, icon("chat"), h("span", { class: "label-long" }, "Feedback"));
  fill(document.getElementById("actions"), feedback, help, start);
}

function updateCameraChip() {
  const el = document.getElementById("chip-camera");
  const rt = ctx.live.runtime;
  if (!socket.open) return setPill(el, "Server offline", "bad");
  if (!rt) return setPill(el, "Camera …", "");
  if (!rt.camera_ok) return setPill(el, "Camera: no frames", "bad");
  setPill(el, rt.lighting_ok ? "Camera OK" : "Camera OK · low light", rt.lighting_ok ? "good" : "warn");
}

function updateTrackingChip() {
  const el = document.getElementById("chip-tracking");
  const now = performance.now();
  const times = ctx.live.fastTimes;
  while (times.length && now - times[0] > 1000) times.shift();
  const f = ctx.live.lastFast;
  if (!times.length || !f) return setPill(el, "Tracking: idle", socket.open ? "warn" : "");
  const p = f.payload;
  const who = p.pointer.engaged ? "pointing" : p.hand.present ? "hand seen" : p.person_present ? "person seen" : "nobody";
  setPill(el, `Tracking ${times.length}/s · ${who}`, p.pointer.engaged ? "good" : "info");
}

async function refreshWindow() {
  const el = document.getElementById("chip-window");
  try {
    const r = await get("/api/browser/status");
    ctx.live.contentWindow = r;
    setPill(el, r.running ? `Show on · ${r.viewport.width}×${r.viewport.height}` : "Show: off", r.running ? "good" : "");
  } catch (err) {
    setPill(el, err instanceof ApiError && err.notBuilt ? "Show: window routes not built" : "Show: unknown", "");
  }
}

function buildFooter() {
  const foot = document.getElementById("side-foot");
  const ws = h("span", { class: "pill" }, "Connecting…");
  const version = h("span", null, "");
  fill(foot, ws, version);
  socket.on("socket", (state) => {
    setPill(ws, state === "open" ? "Live connection" : "Reconnecting…", state === "open" ? "good" : "warn");
    updateCameraChip();
  });
  get("/api/version")
    .then((v) => {
      version.textContent = `Version ${v.version} · ${v.channel}`;
    })
    .catch(() => {
      version.textContent = "";
    });
}

function wireLive() {
  socket.on("status", (msg) => {
    ctx.live.runtime = { ...(ctx.live.runtime || {}), ...msg.payload.runtime };
    if (msg.payload.kiosk && kiosk.loaded) {
      const k = msg.payload.kiosk;
      kiosk.merge({ content_url: k.content_url, visual_theme: k.visual_theme, intro_animation_enabled: k.intro_animation_enabled });
    }
    updateCameraChip();
  });
  socket.on("pointer_fast", (msg) => {
    ctx.live.lastFast = msg;
    ctx.live.fastTimes.push(performance.now());
  });
  socket.on("controls_changed", (msg) => kiosk.merge(msg.payload));
  socket.on("audio_settings", (msg) => kiosk.merge(msg.payload));
  socket.on("theme_changed", (msg) => {
    kiosk.merge({ visual_theme: msg.payload.visual_theme });
    applyTheme(msg.payload);
  });
  setInterval(updateTrackingChip, 500);
}

async function detectFeatures() {
  // The Recording Studio's routes exist only in the Main feature set.
  try {
    await get("/api/recording/status");
    ctx.features.main = true;
  } catch (err) {
    ctx.features.main = err instanceof ApiError && err.status !== 404;
  }
}

async function start() {
  document.getElementById("brand").prepend(logo());
  fit();
  addEventListener("resize", fit);
  buildTopbar();
  buildFooter();
  wireLive();
  socket.connect();
  await Promise.all([detectFeatures(), kiosk.refresh().catch(() => {})]);
  buildNav();
  addEventListener("hashchange", show);
  show();
  refreshWindow();
  setInterval(refreshWindow, 4000);
  feedbackBanner(document.getElementById("banner"));
  const theme = kiosk.get("visual_theme");
  if (theme) loadTheme(theme).catch(() => {});
  if (kiosk.loadError) toast(`Kiosk settings could not be read: ${errorText(kiosk.loadError)}`, "bad");
}

start();
