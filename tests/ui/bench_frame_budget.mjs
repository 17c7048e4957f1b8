// Measures the public page's main-thread time per frame while "pointer_fast"
// arrives 30 times a second (a moving, engaged cursor; a click every 2 s and
// a gesture every 5 s), over the sample content page, with Chromium's own
// trace of the renderer's main thread.
//
//   node tests/ui/bench_frame_budget.mjs [seconds] [sample|blank|none|dot|bare]
//
// The second argument picks what is measured, to tell the page's own cost
// from the content's and Chromium's: "sample" (the default) the public page
// over the sample content page, "blank" the public page over about:blank,
// "none" the public page with no content chosen, "dot" a bare page that
// only moves one dot with a transform once a frame (the floor for drawing a
// cursor), "bare" a page that only opens the socket and drops the messages.
//
// The page, its settings and the content come from the real Quillmote
// through a relay on another port; the relay answers the page's /ws itself
// with a real WebSocket that carries this script's messages at the fixed
// rate (the recorded camera runs at 25 frames a second). Prints the
// per-frame figures as JSON.

import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";

import { PORT, Server, installSampleContent, keepSettings, launchBrowser } from "./harness.mjs";

const seconds = Number(process.argv[2] || 10);
const RATE_HZ = 30;
const mode = process.argv[3] || "sample";
if (!["sample", "blank", "none", "dot", "bare"].includes(mode)) throw new Error(`unknown mode ${mode}: sample, blank, none, dot or bare`);
const BARE_PAGE = `<!DOCTYPE html><html><head><meta charset="utf-8"><link rel="icon" href="data:,"></head><body><script>
new WebSocket("ws://" + location.host + "/ws").onmessage = (ev) => ev.data.length;
</script></body></html>`;
// The least a page can do to move a cursor: parse, one transform per frame.
const DOT_PAGE = `<!DOCTYPE html><html><head><meta charset="utf-8"><link rel="icon" href="data:,">
<style>html, body { margin: 0; height: 100%; overflow: hidden; background: #000; }
#dot { position: fixed; left: 0; top: 0; width: 40px; height: 40px; margin: -20px; border-radius: 50%; background: #3aa0ff; will-change: transform; }</style>
</head><body><div id="dot"></div><script>
const dot = document.getElementById("dot");
let xy = null;
let queued = false;
const draw = () => {
  queued = false;
  dot.style.transform = "translate3d(" + xy[0] * innerWidth + "px, " + xy[1] * innerHeight + "px, 0)";
};
new WebSocket("ws://" + location.host + "/ws").onmessage = (ev) => {
  const m = JSON.parse(ev.data);
  if (m.type !== "pointer_fast") return;
  xy = m.payload.pointer.xy;
  if (!queued) {
    queued = true;
    requestAnimationFrame(draw);
  }
};
</script></body></html>`;

function pointerFast(seq, t) {
  const now = Date.now();
  const a = (t / 4000) * 2 * Math.PI;
  const engaged = Math.floor(t / 3000) % 4 !== 3;
  return JSON.stringify({
    type: "pointer_fast",
    ts: now,
    server_ts_ms: now,
    broadcast_ts_ms: now,
    frame_seq: seq,
    focus_mode: engaged ? "engaged" : "prewarm",
    payload: {
      person_present: true,
      timing: { t_frame_capture_ms: now - 45, t_pointer_ready_ms: now - 5 },
      pointer: { xy: [0.5 + 0.3 * Math.cos(a), 0.5 + 0.25 * Math.sin(a)], visible: true, engaged, cursor_shape: "circle", clicking: t % 2000 < 150, landmark_acquire_state: engaged ? "active" : "inactive", landmark_pose_active: engaged },
      hand: { present: true, confidence: 0.93, handedness: "Right", palm_width_px: 84.2 },
      landmark: { hand_state: "pointing", pose_active: true, pose_score: 0.91, in_grace: false, index_extended_score: 0.91, other_curled_score: 0.84, extended_count: 1, ms_in_pose: 1200, ms_out_pose: 0, splayed: false },
      stability: { is_stable: Math.sin(a * 3) > -0.5 },
      staged_engagement: { clutch: { progress: 0.0, active: false }, soft_engaged: { engaged, jitter_px: 0.0 }, hard_engaged: engaged, click_allowed: engaged, cursor_visible: true, ui_state: engaged ? "engaged" : "idle", tracking_state: "tracking" },
    },
  });
}

// One unmasked WebSocket text frame, server to client.
function frame(text) {
  const body = Buffer.from(text);
  const n = body.length;
  const head = n < 126 ? Buffer.from([0x81, n]) : n < 65536 ? Buffer.from([0x81, 126, n >> 8, n & 255]) : null;
  return Buffer.concat([head, body]);
}

// HTTP to the real server (Host named as the server's own), /ws answered
// here. `onSocket` gets a send function for each page socket.
function startRelay(onSocket) {
  const relay = http.createServer((req, res) => {
    if (req.url === "/bare.html" || req.url === "/dot.html") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end(req.url === "/dot.html" ? DOT_PAGE : BARE_PAGE);
      return;
    }
    const up = http.request({ host: "127.0.0.1", port: PORT, method: req.method, path: req.url, headers: { ...req.headers, host: `127.0.0.1:${PORT}` } }, (ur) => {
      res.writeHead(ur.statusCode, ur.headers);
      ur.pipe(res);
    });
    up.on("error", () => res.destroy());
    req.pipe(up);
  });
  relay.on("upgrade", (req, socket) => {
    const accept = crypto.createHash("sha1").update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.on("error", () => {});
    socket.on("data", () => {});
    onSocket((text) => socket.writable && socket.write(frame(text)));
  });
  return new Promise((resolve) => relay.listen(0, "127.0.0.1", () => resolve(relay)));
}

async function readTrace(cdp, stream) {
  let text = "";
  for (;;) {
    const chunk = await cdp.send("IO.read", { handle: stream });
    text += chunk.base64Encoded ? Buffer.from(chunk.data, "base64").toString() : chunk.data;
    if (chunk.eof) break;
  }
  await cdp.send("IO.close", { handle: stream });
  const parsed = JSON.parse(text);
  return Array.isArray(parsed) ? parsed : parsed.traceEvents;
}

function stats(values) {
  if (!values.length) return { frames: 0 };
  const s = [...values].sort((a, b) => a - b);
  const q = (f) => s[Math.min(s.length - 1, Math.floor(f * s.length))];
  return { frames: s.length, median_ms: +q(0.5).toFixed(3), p95_ms: +q(0.95).toFixed(3), max_ms: +s[s.length - 1].toFixed(3), mean_ms: +(s.reduce((a, b) => a + b, 0) / s.length).toFixed(3) };
}

const restore = keepSettings();
const sample = installSampleContent();
const server = await new Server({ settings: { idle_timeout_seconds: 3600, intro_animation_enabled: false } }).start();
const browser = await launchBrowser();
let relay = null;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
  let socket = null;
  relay = await startRelay((send) => {
    socket = { send };
  });
  const base = `http://127.0.0.1:${relay.address().port}`;
  const content = { sample, blank: "about:blank", none: "" }[mode];
  await page.goto(mode === "bare" || mode === "dot" ? `${base}/${mode}.html` : `${base}/edge/public.html?content_url=${encodeURIComponent(content)}`);
  if (mode === "sample" || mode === "blank") await page.waitForFunction(() => document.getElementById("contentFrame").contentDocument?.readyState === "complete");
  await page.waitForTimeout(1000);

  const cdp = await page.context().newCDPSession(page);
  let seq = 0;
  const t0 = Date.now();
  const feed = setInterval(() => {
    const t = Date.now() - t0;
    socket.send(pointerFast(++seq, t));
    if (seq % (RATE_HZ * 2) === 0) socket.send(JSON.stringify({ type: "click_event", ts: Date.now(), payload: { cursor_x: 0.5, cursor_y: 0.5 } }));
    if (seq % (RATE_HZ * 5) === 0) socket.send(JSON.stringify({ type: "gesture_command", ts: Date.now(), payload: { action: "back", gesture: "swipe_left", label: "swipe_left", confidence: 0.9 } }));
  }, 1000 / RATE_HZ);
  await page.waitForTimeout(1000);

  await cdp.send("Tracing.start", {
    transferMode: "ReturnAsStream",
    traceConfig: { includedCategories: ["devtools.timeline", "disabled-by-default-devtools.timeline.frame", "toplevel"] },
  });
  const sentBefore = seq;
  await page.waitForTimeout(seconds * 1000);
  const sent = seq - sentBefore;
  const done = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.end");
  const { stream } = await done;
  clearInterval(feed);
  const events = await readTrace(cdp, stream);
  if (process.env.QM_BENCH_TRACE) fs.writeFileSync(process.env.QM_BENCH_TRACE, JSON.stringify(events));

  // The page's renderer main thread.
  const mains = events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args.name === "CrRendererMain");
  const busyBy = new Map();
  for (const m of mains) busyBy.set(`${m.pid}:${m.tid}`, 0);
  for (const e of events) {
    const key = `${e.pid}:${e.tid}`;
    if (busyBy.has(key) && e.ph === "X" && e.name === "ThreadControllerImpl::RunTask") busyBy.set(key, busyBy.get(key) + e.dur);
  }
  const [mainKey] = [...busyBy.entries()].sort((a, b) => b[1] - a[1])[0];
  const onMain = (e) => `${e.pid}:${e.tid}` === mainKey;
  const tasks = events.filter((e) => onMain(e) && e.ph === "X" && e.name === "ThreadControllerImpl::RunTask").sort((a, b) => a.ts - b.ts);
  const frameStarts = events.filter((e) => onMain(e) && e.name === "BeginMainThreadFrame").map((e) => e.ts).sort((a, b) => a - b);
  const rafs = events.filter((e) => onMain(e) && e.name === "FireAnimationFrame").length;

  // (1) Per rendered frame: main-thread task time from one main-thread
  // frame to the next (each holds the socket messages of that frame, the
  // animation-frame callback, style, layout and paint).
  const perFrame = [];
  const perFrameCpu = [];
  let ti = 0;
  for (let i = 0; i + 1 < frameStarts.length; i++) {
    let busy = 0;
    let cpu = 0;
    while (ti < tasks.length && tasks[ti].ts < frameStarts[i]) ti++;
    for (let k = ti; k < tasks.length && tasks[k].ts < frameStarts[i + 1]; k++) {
      busy += tasks[k].dur;
      cpu += tasks[k].tdur ?? tasks[k].dur;
    }
    perFrame.push(busy / 1000);
    perFrameCpu.push(cpu / 1000);
  }
  // (2) Per display refresh (16.7 ms windows over the traced time).
  const start = tasks[0].ts;
  const end = tasks[tasks.length - 1].ts;
  const windows = new Array(Math.ceil((end - start) / 16667) + 1).fill(0);
  for (const t of tasks) windows[Math.floor((t.ts - start) / 16667)] += t.dur / 1000;
  const totalBusy = tasks.reduce((a, t) => a + t.dur, 0) / 1000;
  // What the main thread spent its time on (direct children of its tasks).
  const spent = {};
  for (const e of events) {
    if (onMain(e) && e.ph === "X" && e.name !== "ThreadControllerImpl::RunTask" && e.dur > 0) spent[e.name] = (spent[e.name] || 0) + e.dur / 1000;
  }
  const top = Object.entries(spent).sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => [k, +(v / seconds).toFixed(2)]);

  console.log(JSON.stringify({
    seconds,
    mode,
    messages_sent: sent,
    message_rate_hz: +(sent / seconds).toFixed(1),
    animation_frame_callbacks: rafs,
    main_thread_busy_ms_per_second: +(totalBusy / seconds).toFixed(2),
    per_rendered_frame: stats(perFrame),
    per_rendered_frame_cpu: stats(perFrameCpu),
    per_display_refresh: stats(windows),
    top_ms_per_second: process.env.QM_BENCH_DETAIL ? Object.fromEntries(top) : undefined,
    chromium: browser.version(),
  }, null, 2));
} finally {
  await browser.close();
  if (relay) {
    relay.closeAllConnections();
    relay.close();
  }
  await server.stop();
  restore();
}
