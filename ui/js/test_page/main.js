// The test page: a 30-second interaction test over the content. Targets
// light up one at a time; a click message inside the lit target is a hit.
// The page records the targets, the clicks, the cursor message stream and
// the gestures, and hands them to the server, which adds the machine's load,
// the settings and the gesture logs and stores the record.

import { errorText, get, post } from "../lib/api.js";
import { loadTheme } from "../lib/theme.js";
import { LiveSocket } from "../lib/ws.js";
import { CursorLayer } from "../public/overlay.js";

const RUN_MS = 30000;
// Target centres as fractions of the window, and their radius as a
// fraction of its shorter side.
const SPOTS = [[0.2, 0.3], [0.5, 0.25], [0.8, 0.3], [0.35, 0.55], [0.65, 0.55], [0.2, 0.78], [0.5, 0.8], [0.8, 0.78]];
const RADIUS = 0.06;

const $ = (id) => document.getElementById(id);
const socket = new LiveSocket();
const overlay = new CursorLayer({ layer: $("layer"), cursor: $("cursor"), ripples: $("ripples"), flash: $("flash"), toast: $("toast") }, socket);

let run = null;

function median(values) {
  if (!values.length) return null;
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}
function percentile(values, q) {
  if (!values.length) return null;
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}

function defaultId() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, "0");
  return `T${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}`;
}

function buildTargets() {
  const box = $("targets");
  box.replaceChildren();
  const r = RADIUS * Math.min(innerWidth, innerHeight);
  return SPOTS.map(([x, y], i) => {
    const el = document.createElement("div");
    el.className = "target";
    el.style.left = `${x * 100}%`;
    el.style.top = `${y * 100}%`;
    el.style.width = el.style.height = `${2 * r}px`;
    box.append(el);
    return { index: i, x, y, el };
  });
}

function showTarget(t) {
  for (const o of run.targets) o.el.classList.toggle("active", o === t);
  run.active = { index: t.index, x: t.x, y: t.y, radius_frac: RADIUS, shown_ms: Math.round(performance.now() - run.t0), hit_ms: null, time_to_hit_ms: null, clicks: 0 };
  run.shown.push(run.active);
}

function nextTarget() {
  const choices = run.targets.filter((t) => !run.active || t.index !== run.active.index);
  showTarget(choices[Math.floor(Math.random() * choices.length)]);
}

function onClick(msg) {
  if (!run || run.done) return;
  const t = Math.round(performance.now() - run.t0);
  const { cursor_x: x, cursor_y: y } = msg.payload;
  const a = run.active;
  const dx = (x - a.x) * innerWidth;
  const dy = (y - a.y) * innerHeight;
  const hit = Math.hypot(dx, dy) <= RADIUS * Math.min(innerWidth, innerHeight);
  a.clicks += 1;
  run.clicks.push({ t_ms: t, x, y, hit, target: a.index });
  if (!hit) return;
  a.hit_ms = t;
  a.time_to_hit_ms = t - a.shown_ms;
  run.hits += 1;
  const el = run.targets[a.index].el;
  el.classList.add("hit");
  setTimeout(() => el.classList.remove("hit"), 400);
  nextTarget();
}

function onPointer(msg) {
  if (!run || run.done) return;
  const p = msg.payload;
  const s = run.stream;
  const now = performance.now();
  if (s.lastAt && now - s.lastAt > (socket.timing ? socket.timing.ui_stale_threshold_ms : 500)) s.gaps += 1;
  s.lastAt = now;
  s.messages += 1;
  if (p.pointer.visible) s.visible += 1;
  if (p.pointer.engaged) s.engaged += 1;
  s.latency.push(p.timing.t_pointer_ready_ms - p.timing.t_frame_capture_ms);
  s.arrival.push(Date.now() - p.timing.t_frame_capture_ms);
}

function summary() {
  const s = run.stream;
  const seconds = RUN_MS / 1000;
  const times = run.shown.filter((t) => t.time_to_hit_ms !== null).map((t) => t.time_to_hit_ms);
  const misses = run.clicks.filter((c) => !c.hit).length;
  return {
    targets: { shown: run.shown.length, hits: run.hits, misses, hit_rate: run.clicks.length ? run.hits / run.clicks.length : null, median_time_to_hit_ms: median(times) },
    pointer: {
      messages: s.messages,
      rate_hz: s.messages / seconds,
      visible_frac: s.messages ? s.visible / s.messages : null,
      engaged_frac: s.messages ? s.engaged / s.messages : null,
      processing_ms: { median: median(s.latency), p95: percentile(s.latency, 0.95) },
      capture_to_page_ms: { median: median(s.arrival), p95: percentile(s.arrival, 0.95) },
      gaps_over_stale: s.gaps,
    },
  };
}

function showResult(html, bad = false) {
  const el = $("result");
  el.hidden = false;
  el.className = `test-result${bad ? " bad" : ""}`;
  el.replaceChildren(...html);
}

function row(k, v) {
  const dt = document.createElement("dt");
  dt.textContent = k;
  const dd = document.createElement("dd");
  dd.textContent = v;
  return [dt, dd];
}

async function finish() {
  run.done = true;
  clearInterval(run.ticker);
  for (const t of run.targets) t.el.classList.remove("active");
  const sum = summary();
  const record = {
    testId: run.id,
    started_at_ms: run.startedAt,
    duration_s: RUN_MS / 1000,
    viewport: { width: innerWidth, height: innerHeight },
    summary: sum,
    targets: run.shown,
    clicks: run.clicks,
    gestures: run.gestures,
  };
  if (run.metricsError) record.metrics_start_error = run.metricsError;
  const dl = document.createElement("dl");
  dl.append(
    ...row("Hits", `${sum.targets.hits} of ${sum.targets.shown} targets`),
    ...row("Misses", String(sum.targets.misses)),
    ...row("Time to hit", sum.targets.median_time_to_hit_ms === null ? "—" : `${(sum.targets.median_time_to_hit_ms / 1000).toFixed(2)} s median`),
    ...row("Cursor", `${sum.pointer.rate_hz.toFixed(1)} msg/s, engaged ${sum.pointer.engaged_frac === null ? "—" : Math.round(sum.pointer.engaged_frac * 100) + "%"}`),
  );
  const status = document.createElement("div");
  status.textContent = "Saving…";
  showResult([dl, status]);
  try {
    const r = await post("/api/test/save", record);
    status.textContent = `Saved as ${r.filename}`;
  } catch (err) {
    status.textContent = `Not saved: ${errorText(err)}`;
    $("result").classList.add("bad");
  }
  $("setup-row").hidden = false;
  $("start").textContent = "Run again";
}

async function startRun() {
  if (run && !run.done) return;
  const id = $("test-id").value.trim() || defaultId();
  $("test-id").value = id;
  $("result").hidden = true;
  $("setup-row").hidden = true;
  $("run").hidden = false;
  run = {
    id,
    startedAt: Date.now(),
    t0: performance.now(),
    targets: buildTargets(),
    shown: [],
    clicks: [],
    gestures: [],
    hits: 0,
    active: null,
    done: false,
    metricsError: null,
    stream: { messages: 0, visible: 0, engaged: 0, latency: [], arrival: [], gaps: 0, lastAt: 0 },
  };
  try {
    await post("/api/test/metrics/start");
  } catch (err) {
    // The run goes on; the record says why it has no machine samples.
    run.metricsError = errorText(err);
  }
  nextTarget();
  run.ticker = setInterval(() => {
    const elapsed = performance.now() - run.t0;
    $("bar").style.width = `${Math.min(100, (100 * elapsed) / RUN_MS)}%`;
    $("time-left").textContent = `${Math.max(0, Math.ceil((RUN_MS - elapsed) / 1000))} s`;
    $("hits").textContent = `${run.hits} hit${run.hits === 1 ? "" : "s"}`;
    $("rate").textContent = `${(run.stream.messages / Math.max(1, elapsed / 1000)).toFixed(0)} msg/s`;
    if (elapsed >= RUN_MS) finish();
  }, 200);
}

async function start() {
  $("test-id").value = defaultId();
  $("start").addEventListener("click", startRun);
  socket.on("pointer_fast", onPointer);
  socket.on("click_event", onClick);
  socket.on("gesture_command", (m) => run && !run.done && run.gestures.push({ t_ms: Math.round(performance.now() - run.t0), label: m.payload.label, action: m.payload.action }));
  socket.on("controls_changed", (m) => overlay.setScale(m.payload.cursor_scale));
  socket.connect();
  const params = new URLSearchParams(location.search);
  let cfg = null;
  try {
    cfg = (await get("/api/kiosk/status")).config;
    overlay.setScale(cfg.cursor_scale);
  } catch {
    // built-in look and defaults
  }
  const url = params.has("content_url") ? params.get("content_url") : cfg ? cfg.content_url : "";
  $("contentFrame").hidden = !url;
  $("empty").hidden = !!url;
  if (url) $("contentFrame").src = url;
  if (cfg && cfg.visual_theme) loadTheme(cfg.visual_theme).catch(() => {});
  buildTargets();
}

start();
