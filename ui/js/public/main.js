// The public page: the operator's content in #contentFrame and, over it,
// the touchless cursor driven by "pointer_fast" on /ws, click and gesture
// feedback, the welcome for a new visitor and an attract loop while nobody
// is there.
//
// Drawing: messages only store the newest state; one requestAnimationFrame
// callback per frame (requested only when something changed) writes the
// cursor's transform and, when they change, its state attributes. Nothing
// reads layout while drawing: the layer's size comes from a ResizeObserver.

import { get } from "../lib/api.js";
import { applyTheme, loadTheme } from "../lib/theme.js";
import { LiveSocket } from "../lib/ws.js";
import { Chime } from "./chime.js";

const $ = (id) => document.getElementById(id);
const frame = $("contentFrame");
const layer = $("layer");
const cursor = $("cursor");
const ripples = $("ripples");
const flash = $("flash");
const toast = $("toast");
const welcome = $("welcome");
const intro = $("intro");

const settings = {
  cursorScale: 1,
  idleTimeoutMs: 60000,
  introAnimation: true,
  introVideo: "",
  introFadeMs: 600,
  audioEnabled: true,
  audioVolume: 0.8,
};
// The hub's timing thresholds ("timing_config"); these are its fixed values.
const timing = { stale: 500, dropout: 1000, degraded: 300 };

const live = {
  pointer: null,
  stable: true,
  receivedAt: 0,
  captureAgeMs: 0,
  lastPresenceAt: performance.now(),
};
const drawn = { x: NaN, y: NaN, scale: NaN, state: "hidden", shape: "circle" };
const pendingRipples = [];
const size = { w: innerWidth, h: innerHeight };
let drawQueued = false;
let recheck = null;

new ResizeObserver((entries) => {
  const r = entries[0].contentRect;
  size.w = r.width;
  size.h = r.height;
  drawn.x = NaN;
  requestDraw();
}).observe(layer);

function requestDraw() {
  if (drawQueued) return;
  drawQueued = true;
  requestAnimationFrame(draw);
}

function cursorState(now) {
  const p = live.pointer;
  if (!p || !p.visible) return "hidden";
  const age = now - live.receivedAt;
  if (age > timing.dropout) return "hidden";
  if (age > timing.stale) return "stale";
  if (p.clicking) return "clicking";
  if (live.captureAgeMs > timing.degraded) return "degraded";
  if (p.engaged) return live.stable ? "engaged" : "moving";
  return "visible";
}

function draw(now) {
  drawQueued = false;
  const p = live.pointer;
  const state = cursorState(now);
  if (p && state !== "hidden") {
    const x = p.xy[0] * size.w;
    const y = p.xy[1] * size.h;
    const s = settings.cursorScale;
    if (x !== drawn.x || y !== drawn.y || s !== drawn.scale) {
      cursor.style.transform = `translate3d(${x}px, ${y}px, 0) scale(${s})`;
      drawn.x = x;
      drawn.y = y;
      drawn.scale = s;
    }
    const shape = p.cursor_shape === "square" ? "square" : "circle";
    if (shape !== drawn.shape) {
      cursor.dataset.shape = shape;
      drawn.shape = shape;
    }
  }
  if (state !== drawn.state) {
    cursor.dataset.state = state;
    drawn.state = state;
  }
  while (pendingRipples.length) {
    const [fx, fy] = pendingRipples.shift();
    const el = document.createElement("div");
    el.className = "ripple";
    el.style.transform = `translate3d(${fx * size.w}px, ${fy * size.h}px, 0) scale(${settings.cursorScale})`;
    el.addEventListener("animationend", () => el.remove(), { once: true });
    ripples.append(el);
  }
  // A visible cursor turns stale and then hides when messages stop coming;
  // look again when the next of those moments is due.
  clearTimeout(recheck);
  if (state !== "hidden") {
    const age = now - live.receivedAt;
    const next = age < timing.stale ? timing.stale : timing.dropout;
    recheck = setTimeout(requestDraw, Math.max(16, next - age + 1));
  }
}

// --- messages ---
function onPointer(msg) {
  const p = msg.payload;
  live.pointer = p.pointer;
  live.stable = p.stability.is_stable;
  live.receivedAt = performance.now();
  live.captureAgeMs = Date.now() - p.timing.t_frame_capture_ms;
  if (p.person_present || p.hand.present) live.lastPresenceAt = live.receivedAt;
  requestDraw();
}

function onClick(msg) {
  pendingRipples.push([msg.payload.cursor_x, msg.payload.cursor_y]);
  requestDraw();
}

let toastTimer = null;
function humanise(text) {
  const t = String(text || "").replace(/[_-]+/g, " ").trim();
  return t ? t[0].toUpperCase() + t.slice(1) : "";
}
function onGesture(msg) {
  const { label, action } = msg.payload;
  flash.classList.remove("on");
  // Restarting the animation needs a style flush; this runs once per
  // recognised gesture, never per frame.
  void flash.offsetWidth;
  flash.classList.add("on");
  toast.textContent = action ? `${humanise(label)} → ${humanise(action)}` : humanise(label);
  toast.classList.add("on");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => toast.classList.remove("on"), 1400);
}

const chime = new Chime();
let welcomeTimer = null;
function onWelcome() {
  setIdle(false);
  live.lastPresenceAt = performance.now();
  if (settings.audioEnabled) chime.play(settings.audioVolume);
  if (!settings.introAnimation) return;
  welcome.classList.add("on");
  clearTimeout(welcomeTimer);
  welcomeTimer = setTimeout(() => welcome.classList.remove("on"), 3200);
}

// --- the attract loop ---
let idle = false;
function setIdle(on) {
  if (on === idle) return;
  idle = on;
  document.body.classList.toggle("idle", on);
  if (!document.body.classList.contains("has-intro")) return;
  if (on) intro.play().catch(() => {});
  else setTimeout(() => !idle && intro.pause(), settings.introFadeMs);
}
setInterval(() => {
  setIdle(performance.now() - live.lastPresenceAt >= settings.idleTimeoutMs);
}, 500);

function setIntroVideo(file) {
  if (file === settings.introVideo && intro.getAttribute("src")) return;
  settings.introVideo = file || "";
  document.body.classList.toggle("has-intro", !!file);
  if (!file) {
    intro.removeAttribute("src");
    return;
  }
  intro.src = `/user/Intro%20Videos/${encodeURIComponent(file)}`;
  if (idle) intro.play().catch(() => {});
}
intro.addEventListener("error", () => document.body.classList.remove("has-intro"));

// --- settings ---
function applyConfig(c) {
  if (typeof c.cursor_scale === "number") settings.cursorScale = c.cursor_scale;
  if (typeof c.idle_timeout_seconds === "number") settings.idleTimeoutMs = c.idle_timeout_seconds * 1000;
  if (typeof c.intro_animation_enabled === "boolean") settings.introAnimation = c.intro_animation_enabled;
  if (typeof c.intro_fade_ms === "number") {
    settings.introFadeMs = c.intro_fade_ms;
    document.documentElement.style.setProperty("--fade", `${c.intro_fade_ms}ms`);
  }
  if (typeof c.audio_enabled === "boolean") settings.audioEnabled = c.audio_enabled;
  if (typeof c.audio_volume === "number") settings.audioVolume = c.audio_volume;
  if (typeof c.intro_video_file === "string") setIntroVideo(c.intro_video_file);
  requestDraw();
}

function showContent(url) {
  if (url) {
    frame.src = url;
    frame.hidden = false;
    $("empty").hidden = true;
  } else {
    frame.hidden = true;
    $("empty").hidden = false;
  }
}

async function start() {
  const socket = new LiveSocket();
  socket.on("pointer_fast", onPointer);
  socket.on("click_event", onClick);
  socket.on("gesture_command", onGesture);
  socket.on("welcome_event", onWelcome);
  socket.on("timing_config", (m) => {
    timing.stale = m.payload.ui_stale_threshold_ms;
    timing.dropout = m.payload.hand_dropout_tolerance_ms;
    timing.degraded = m.payload.tracking_degraded_threshold_ms;
  });
  socket.on("status", (m) => m.payload.kiosk && applyConfig(m.payload.kiosk));
  socket.on("controls_changed", (m) => applyConfig(m.payload));
  socket.on("audio_settings", (m) => applyConfig(m.payload));
  socket.on("theme_changed", (m) => applyTheme(m.payload));
  socket.connect();

  const params = new URLSearchParams(location.search);
  let cfg = null;
  try {
    cfg = (await get("/api/kiosk/status")).config;
    applyConfig(cfg);
  } catch {
    // The page still works with the built-in look and timings.
  }
  showContent(params.has("content_url") ? params.get("content_url") : cfg ? cfg.content_url : "");
  if (cfg && cfg.visual_theme) loadTheme(cfg.visual_theme).catch(() => {});
}

start();
