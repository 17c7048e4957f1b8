// The public page: the operator's content in #contentFrame and, over it,
// the touchless cursor layer, the welcome for a new visitor and an attract
// loop while nobody is there.

import { get } from "../lib/api.js";
import { applyTheme, loadTheme } from "../lib/theme.js";
import { LiveSocket } from "../lib/ws.js";
import { Chime } from "./chime.js";
import { CursorLayer } from "./overlay.js";

const $ = (id) => document.getElementById(id);
const frame = $("contentFrame");
const welcome = $("welcome");
const intro = $("intro");

const settings = {
  idleTimeoutMs: 60000,
  introAnimation: true,
  introVideo: "",
  introFadeMs: 600,
  audioEnabled: true,
  audioVolume: 0.8,
};

const socket = new LiveSocket();
const overlay = new CursorLayer({ layer: $("layer"), cursor: $("cursor"), ripples: $("ripples"), flash: $("flash"), toast: $("toast") }, socket);
let lastPresenceAt = performance.now();
overlay.onPresence = (t) => {
  lastPresenceAt = t;
};

const chime = new Chime();
let welcomeTimer = null;
function onWelcome() {
  lastPresenceAt = performance.now();
  setIdle(false);
  if (settings.audioEnabled) chime.play(settings.audioVolume);
  if (!settings.introAnimation) return;
  welcome.classList.add("on");
  clearTimeout(welcomeTimer);
  welcomeTimer = setTimeout(() => welcome.classList.remove("on"), 3200);
}

// --- the attract loop: nobody present (no person, no hand) for the idle time ---
let idle = false;
function setIdle(on) {
  if (on === idle) return;
  idle = on;
  document.body.classList.toggle("idle", on);
  if (!document.body.classList.contains("has-intro")) return;
  if (on) intro.play().catch(() => {});
  else setTimeout(() => !idle && intro.pause(), settings.introFadeMs);
}
setInterval(() => setIdle(performance.now() - lastPresenceAt >= settings.idleTimeoutMs), 500);

function setIntroVideo(file) {
  if (file === settings.introVideo && (intro.getAttribute("src") || !file)) return;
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

// Settings arrive from the kiosk status route, the greeting's "kiosk" block,
// "controls_changed" and "audio_settings"; each carries some of these keys.
function applyConfig(c) {
  overlay.setScale(c.cursor_scale);
  if (typeof c.idle_timeout_seconds === "number") settings.idleTimeoutMs = c.idle_timeout_seconds * 1000;
  if (typeof c.intro_animation_enabled === "boolean") settings.introAnimation = c.intro_animation_enabled;
  if (typeof c.intro_fade_ms === "number") {
    settings.introFadeMs = c.intro_fade_ms;
    document.documentElement.style.setProperty("--fade", `${c.intro_fade_ms}ms`);
  }
  if (typeof c.audio_enabled === "boolean") settings.audioEnabled = c.audio_enabled;
  if (typeof c.audio_volume === "number") settings.audioVolume = c.audio_volume;
  if (typeof c.intro_video_file === "string") setIntroVideo(c.intro_video_file);
}

function showContent(url) {
  frame.hidden = !url;
  $("empty").hidden = !!url;
  if (url) frame.src = url;
}

async function start() {
  socket.on("welcome_event", onWelcome);
  socket.on("status", (m) => m.payload.kiosk && applyConfig(m.payload.kiosk));
  socket.on("controls_changed", (m) => applyConfig(m.payload));
  socket.on("audio_settings", (m) => applyConfig(m.payload));
  socket.on("theme_changed", (m) => applyTheme(m.payload));
  socket.connect();

  // The content address rides in the page's own address when the content
  // window opens it; opened bare, the page asks the kiosk settings.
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
