// Status: is the kiosk healthy right now? The pipeline's threads and rates,
// the camera, the live tracking messages, a live view, and the software
// version with the update hand-over.

import { errorText, get, post } from "../../lib/api.js";
import { fill, fmt, fmtAge, h, pill, setPill } from "../../lib/dom.js";
import { actionButton, card, cardWithActions, every, messageLine, metric } from "../widgets.js";

export function mount(root, ctx) {
  const stops = [];
  const { socket } = ctx;

  // --- health ---
  const mFps = metric("Pipeline", "fps");
  const mFrames = metric("Frames");
  const mCam = metric("Camera", "fps");
  const mClients = metric("Pages");
  const threadRows = {};
  const threads = h("table", { class: "data" }, h("thead", null, h("tr", null, h("th", null, "Loop"), h("th", null, "State"), h("th", { class: "num" }, "Last heartbeat"))), h("tbody"));
  for (const [key, label] of [["capture", "Camera capture"], ["body", "Body model"], ["main", "Frame loop"]]) {
    const state = pill("…");
    const age = h("td", { class: "num" }, "—");
    threadRows[key] = { state, age, label };
    threads.tBodies[0].append(h("tr", null, h("td", null, label), h("td", null, state), age));
  }
  const healthLine = messageLine();
  // Why a loop is at fault, in the words the pipeline reports.
  const faults = h("div", { class: "stack", style: "gap:6px", "data-testid": "health-faults" });
  const camLine = h("div", { class: "small muted" });
  const reopen = actionButton("Reopen camera", async () => {
    await post("/api/camera/reopen");
    camLine.textContent = "Reopen requested; the camera thread reopens it on its next cycle.";
  }, { kind: "small secondary", iconName: "refresh", line: healthLine });
  const health = cardWithActions(
    "Health",
    "Per-thread liveness and rates, read from the running pipeline every second.",
    reopen,
    h("div", { class: "metrics" }, mFps, mFrames, mCam, mClients),
    h("div", { style: "height:12px" }),
    threads,
    h("div", { style: "height:8px" }),
    faults,
    camLine,
    healthLine,
  );

  stops.push(every(1000, async () => {
    try {
      const r = await get("/api/health");
      healthLine.clear();
      const p = r.pipeline;
      mFps.set(fmt(p.measured_fps), p.measured_fps > 0 ? "" : "warn");
      mFps.side("frames per second");
      mFrames.set(p.frames_processed.toLocaleString());
      mFrames.side("processed");
      mClients.set(String(r.clients));
      mClients.side("live connections");
      const reasons = [];
      for (const [key, row] of Object.entries(threadRows)) {
        const t = p.threads[key];
        const stale = t.age_ms !== null && t.age_ms > 3000;
        const fault = loopFault(key, t);
        if (!t.alive) setPill(row.state, "Stopped", "bad");
        else if (fault) setPill(row.state, fault.label, "bad");
        else setPill(row.state, t.age_ms === null ? "Not started" : stale ? "Stalled" : "Running", stale || t.age_ms === null ? "warn" : "good");
        row.age.textContent = t.age_ms === null ? "never" : `${fmtAge(t.age_ms)} ago`;
        if (fault) reasons.push({ key, notice: faultNotice(row.label, fault) });
      }
      // A camera that gives nothing starves the other loops: its reason is the one to act on.
      const capture = reasons.find((r) => r.key === "capture");
      fill(faults, capture ? capture.notice : reasons.map((r) => r.notice));
    } catch (err) {
      healthLine.error(err);
    }
    try {
      const c = await get("/api/camera/status");
      mCam.set(fmt(c.fps_delivered), c.camera_ok ? "" : "bad");
      mCam.side(`delivered, of ${c.fps}`);
      camLine.textContent = `${c.camera_ok ? "Camera open" : "Camera not delivering frames"} · configured ${c.width}×${c.height} at ${c.fps} fps`;
    } catch (err) {
      mCam.set("—");
      camLine.textContent = `Camera status: ${errorText(err)}`;
    }
  }));

  // --- live tracking ---
  const rate = metric("Messages", "/s");
  const latency = metric("Latency", "ms");
  const hand = metric("Hand");
  const cursor = metric("Cursor");
  const clickState = metric("Click detector");
  const gesture = metric("Last gesture");
  const lastClick = metric("Last click");
  const focus = pill("…");
  const presence = pill("…");
  const live = cardWithActions(
    "Live tracking",
    "What the pipeline sends the pages, as it arrives on the live connection.",
    [presence, focus],
    h("div", { class: "metrics" }, rate, latency, hand, cursor, clickState, gesture, lastClick),
  );
  const times = [];
  let lastFast = null;
  stops.push(socket.on("pointer_fast", (m) => {
    lastFast = m;
    times.push(performance.now());
  }));
  stops.push(socket.on("semantic_slow", (m) => {
    const c = m.payload.click;
    clickState.set(c.state, c.state === "triggered" ? "good" : "");
    clickState.side(`pitch ${fmt(c.pitch_smoothed)}°`);
  }));
  stops.push(socket.on("gesture_command", (m) => {
    gesture.set(m.payload.label || "—");
    gesture.side(m.payload.action ? `→ ${m.payload.action}` : "no action");
  }));
  stops.push(socket.on("click_event", (m) => {
    lastClick.set(`${fmt(m.payload.cursor_x, 2)}, ${fmt(m.payload.cursor_y, 2)}`, "good");
    lastClick.side(new Date(m.ts).toLocaleTimeString());
  }));
  const tick = setInterval(() => {
    const now = performance.now();
    while (times.length && now - times[0] > 1000) times.shift();
    rate.set(String(times.length), times.length ? "" : "warn");
    if (!lastFast || now - times[times.length - 1] > 1500) {
      setPill(presence, "No messages", "warn");
      setPill(focus, "—", "");
      return;
    }
    const p = lastFast.payload;
    latency.set(String(Math.max(0, p.timing.t_pointer_ready_ms - p.timing.t_frame_capture_ms)));
    latency.side("capture to message");
    hand.set(p.hand.present ? p.hand.handedness : "none");
    hand.side(p.hand.present ? `${Math.round(p.hand.confidence * 100)}% · ${fmt(p.hand.palm_width_px, 0)} px palm` : "");
    cursor.set(p.pointer.visible ? `${fmt(p.pointer.xy[0], 2)}, ${fmt(p.pointer.xy[1], 2)}` : "hidden", p.pointer.engaged ? "good" : "");
    cursor.side(p.landmark.hand_state);
    setPill(presence, p.person_present ? "Person present" : "Nobody", p.person_present ? "good" : "");
    setPill(focus, `Focus: ${lastFast.focus_mode}`, lastFast.focus_mode === "engaged" ? "good" : lastFast.focus_mode === "prewarm" ? "info" : "");
  }, 250);
  stops.push(() => clearInterval(tick));

  // --- live view ---
  const view = h("div", { class: "stream" });
  const viewNote = h("div", { class: "placeholder" }, "Choose a view.");
  const img = h("img", { alt: "Live camera view" });
  view.append(viewNote);
  const diagBox = h("pre", { class: "mono small", style: "margin:10px 0 0;max-height:180px;overflow:auto", hidden: true });
  const views = {
    camera: { src: "/api/camera/mjpeg", label: "Camera", missing: "No picture yet: the camera has not delivered a frame." },
    diag: { src: "/api/diagnostic/mjpeg", label: "Diagnostic overlay", missing: "The diagnostic stream is off. It exists when diagnostics.enabled is on in the settings when Quillmote starts." },
  };
  const viewButtons = {};
  let gotFrame = false;
  let current = "camera";
  const choose = (key) => {
    current = key;
    for (const [k, b] of Object.entries(viewButtons)) b.setAttribute("aria-pressed", String(k === key));
    gotFrame = false;
    img.remove();
    viewNote.textContent = "Waiting for the first picture…";
    viewNote.hidden = false;
    img.onload = () => {
      gotFrame = true;
      viewNote.hidden = true;
    };
    img.onerror = () => {
      viewNote.textContent = views[key].missing;
      viewNote.hidden = false;
      img.remove();
    };
    img.src = views[key].src;
    view.prepend(img);
  };
  for (const [k, v] of Object.entries(views)) {
    viewButtons[k] = h("button", { type: "button", class: "small secondary", "aria-pressed": "false", onclick: () => choose(k) }, v.label);
  }
  const diagSwitch = h("input", { type: "checkbox", class: "switch", id: "diag-sub", role: "switch" });
  diagSwitch.addEventListener("change", () => {
    socket.setDiagnostics(diagSwitch.checked);
    diagBox.hidden = !diagSwitch.checked;
  });
  stops.push(socket.on("pointer_fast", (m) => {
    const d = m.payload.diagnostics;
    if (!d || diagBox.hidden) return;
    diagBox.textContent =
      `hand presented ${d.hand_presented}   active ${d.active_hand}   crop ${d.roi_mode} ${d.roi_w}×${d.roi_h}\n` +
      `finger pitch ${fmt(d.finger_pitch)}°   tip azimuth ${fmt(d.tip_azimuth)}°   wrist drop ${fmt(d.wrist_d, 2)} sw\n` +
      `target ${fmt(d.target_x, 3)}, ${fmt(d.target_y, 3)}   speed ${fmt(d.cursor_velocity, 2)}/s\n` +
      `body ${fmt(d.body_infer_ms)} ms every ${fmt(d.body_interval_ms)} ms   candidates ${d.num_candidates}   horizon ${fmt(d.horizon_deg)}°`;
  }));
  const liveView = cardWithActions(
    "Live view",
    "The mirrored camera picture, or the diagnostic overlay.",
    Object.values(viewButtons),
    view,
    h("div", { class: "setting" }, h("div", { class: "label" }, h("label", { for: "diag-sub" }, h("b", null, "Pointer diagnostics")), h("span", null, "Raw readings behind the cursor (heavy: sent only while this is on).")), h("div", { class: "control" }, diagSwitch)),
    diagBox,
  );
  choose("camera");
  // A hidden window (minimised, or behind the kiosk's own) shows the picture
  // to nobody: its stream is closed until the window shows again, so the
  // device encodes no frames for it.
  const onVisibility = () => {
    if (document.visibilityState !== "hidden") {
      choose(current);
      return;
    }
    img.onerror = null;
    img.removeAttribute("src");
    img.remove();
    viewNote.textContent = "Paused while this window is hidden.";
    viewNote.hidden = false;
  };
  document.addEventListener("visibilitychange", onVisibility);
  stops.push(() => document.removeEventListener("visibilitychange", onVisibility));
  stops.push(() => {
    img.onerror = null;
    img.removeAttribute("src");
    if (diagSwitch.checked) socket.setDiagnostics(false);
  });

  fill(root, h("div", { class: "grid two" }, h("div", { class: "stack" }, health, live), h("div", { class: "stack" }, liveView, softwareCard())));
  return { unmount: () => stops.forEach((s) => s()) };
}

// A loop that beats but delivers nothing is at fault: the pipeline says so
// per loop ("fault", a text with the loop's last reason).
function loopFault(key, t) {
  if (typeof t.fault !== "string" || !t.fault.trim()) return null;
  return { label: key === "capture" ? "No frames" : "Fault", reason: t.fault };
}

function faultNotice(label, fault) {
  const advice = /negotiated|geometry|mode/i.test(fault.reason) || !fault.reason
    ? h("span", null, " Choose a mode this camera really gives on ", h("a", { href: "#/camera" }, "Camera Setup"), " (test the camera, then pick one of its modes).")
    : null;
  return h("div", { class: "notice bad" }, h("b", null, `${label}: `), fault.reason || "the camera delivers no frames.", advice);
}

// The version of this install and the update hand-over: the operator pastes
// the offer (version, installer and signature addresses, SHA-256); the server
// downloads and checks it, and Apply starts the updater.
function softwareCard() {
  const info = h("dl", { class: "kv" }, h("dt", null, "Version"), h("dd", null, "…"));
  get("/api/version")
    .then((v) => {
      const device = v.device_id === null
        ? h("dd", null, "Not readable", v.device_id_error ? h("div", { class: "small muted" }, v.device_id_error) : null)
        : h("dd", { class: "mono" }, v.device_id);
      fill(info, ...[["Version", v.version], ["Channel", v.channel], ["Built", v.build_date], ["Product id", v.software_id]].flatMap(([k, x]) => [h("dt", null, k), h("dd", null, x)]), h("dt", null, "Device id"), device);
    })
    .catch((err) => fill(info, h("dt", null, "Version"), h("dd", null, errorText(err))));
  const fields = {};
  const field = (key, label, placeholder) => {
    const id = `upd-${key}`;
    fields[key] = h("input", { id, type: "text", placeholder, style: "width:100%" });
    return h("div", { class: "stack", style: "gap:4px" }, h("label", { for: id, class: "small muted" }, label), fields[key]);
  };
  const line = messageLine();
  const progress = h("div", { class: "progress busy", hidden: true }, h("span"));
  let verified = null;
  const apply = actionButton("Install and restart", async () => {
    const r = await post("/api/updates/apply", { version: verified });
    line.show(r.message, "good");
  }, { kind: "primary", iconName: "download", line });
  apply.hidden = true;
  const download = actionButton("Download and verify", async () => {
    const offer = Object.fromEntries(Object.entries(fields).map(([k, el]) => [k, el.value.trim()]));
    apply.hidden = true;
    progress.hidden = false;
    try {
      const r = await post("/api/updates/download", offer);
      verified = r.version;
      line.show(`Version ${r.version} downloaded (${(r.size / 1048576).toFixed(1)} MB); SHA-256 and signature verified.`, "good");
      apply.hidden = false;
    } finally {
      progress.hidden = true;
    }
  }, { kind: "secondary", iconName: "download", line });
  return card(
    "Software",
    "This installation, and installing an update offer.",
    info,
    h("details", { style: "margin-top:14px" },
      h("summary", { class: "small", style: "cursor:pointer" }, "Install an update"),
      h("div", { class: "stack", style: "margin-top:10px" },
        field("version", "Version", "6.0.1"),
        field("download_url", "Installer address", "https://…/Setup.exe"),
        field("download_url_sig", "Signature address", "https://…/Setup.exe.sig"),
        field("sha256", "SHA-256 of the installer", "64 hexadecimal digits"),
        progress,
        line,
        h("div", { class: "row" }, download, apply))),
  );
}
