// Camera Setup: find the camera, test which capture modes it really
// delivers, choose one (the pipeline is rebuilt with it), and place the
// camera using the live setup picture with its overlay and readings.

import { ApiError, errorText, get, post } from "../../lib/api.js";
import { fill, fmt, h, icon, pill, setPill } from "../../lib/dom.js";
import { drawSetupState } from "../../lib/skeleton.js";
import { actionButton, cardWithActions, every, messageLine, metric } from "../widgets.js";

function cssColour(name, fallback) {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

function usbText(usb) {
  if (!usb) return "not reported";
  if (usb.error || usb.reason) return `unknown (${usb.error || usb.reason})`;
  const parts = [usb.link || `${usb.link_mbps} Mb/s`];
  if (usb.limited) parts.push(`camera supports ${usb.capable || `${usb.capable_mbps} Mb/s`}: use a faster port or cable`);
  return parts.join(" · ");
}

export function mount(root, ctx) {
  const stops = [];
  const { socket } = ctx;
  const state = { detection: null, probe: null, stored: {}, cameras: [], chosenIndex: null };

  // --- the setup picture with its overlay ---
  const img = h("img", { alt: "Camera Setup picture" });
  const canvas = h("canvas", { "aria-hidden": "true" });
  const note = h("div", { class: "placeholder" }, "The setup picture starts once the camera has been detected (step 1).");
  const stream = h("div", { class: "stream" }, note);
  const badge = pill("Waiting for camera", "");
  badge.classList.add("badge");
  stream.append(badge);
  let lastState = null;
  let drawQueued = false;
  const colours = () => ({
    body: cssColour("--good", "#35c27a"),
    hand: cssColour("--warn", "#e8b339"),
    face: "rgba(255,255,255,0.55)",
    good: cssColour("--good", "#35c27a"),
    warn: cssColour("--warn", "#e8b339"),
    accent: cssColour("--accent", "#3aa0ff"),
  });
  const draw = () => {
    drawQueued = false;
    drawSetupState(canvas, lastState, colours());
  };
  stops.push(socket.on("camera_setup_state", (m) => {
    lastState = m.payload;
    if (!drawQueued) {
      drawQueued = true;
      requestAnimationFrame(draw);
    }
  }));
  const openStream = () => {
    img.onload = () => {
      note.hidden = true;
      setPill(badge, "Live", "good");
    };
    img.onerror = () => {
      note.hidden = false;
      note.textContent = "The setup picture is not available.";
    };
    img.src = "/api/camera/setup/mjpeg";
    stream.prepend(img, canvas);
  };
  openStream();
  stops.push(() => {
    img.onerror = null;
    img.removeAttribute("src");
  });

  // --- readings ---
  const r = {
    tilt: metric("Tilt", "°"),
    centre: metric("Centering", "%"),
    palm: metric("Palm width", "px"),
    light: metric("Lighting"),
    fps: metric("Camera rate", "fps"),
    body: metric("Body model", "fps"),
  };
  const verdict = pill("Not ready", "");
  const readingsNote = h("p", { class: "small muted", style: "margin:10px 0 0" }, "Readings start when a camera has been detected.");
  const readings = h("div", { class: "metrics cso" }, Object.values(r));
  const ptzLine = h("div", { class: "small muted" }, "");
  const ptzLineMsg = messageLine();
  const home = actionButton("Home camera", async () => {
    await post("/api/ptz/home");
    ptzLine.textContent = "Homing requested: pan and tilt to centre, zoom to the default.";
  }, { kind: "small secondary", iconName: "home", line: ptzLineMsg, title: "Re-centre pan and tilt and set the default zoom" });
  stops.push(every(700, async () => {
    let m;
    try {
      m = (await get("/api/camera/setup/metrics")).metrics;
    } catch (err) {
      readingsNote.textContent = `Readings: ${errorText(err)}`;
      return;
    }
    if (!m.ready) {
      setPill(verdict, "Not ready", "");
      readingsNote.textContent = "Readings start when a camera has been detected and delivers frames.";
      Object.values(r).forEach((x) => x.set("—"));
      return;
    }
    readingsNote.textContent = `Capturing ${m.capture_width}×${m.capture_height} ${m.capture_fourcc || ""}`.trim();
    setPill(verdict, m.all_ok ? "Placement OK" : "Adjust the camera", m.all_ok ? "good" : "warn");
    const judge = (valid, ok) => (!valid ? "" : ok ? "good" : "bad");
    r.tilt.set(m.tilt_valid ? fmt(m.tilt_deg) : "—", judge(m.tilt_valid, m.tilt_ok));
    r.tilt.side(m.tilt_valid ? (m.tilt_ok ? "level" : "tilted") : "no person");
    r.centre.set(m.centering_valid ? fmt(m.centering_frac * 100, 0) : "—", judge(m.centering_valid, m.centering_ok));
    r.centre.side(m.centering_valid ? (m.centering_ok ? "centred" : "off centre") : "no person");
    r.palm.set(m.distance_valid ? fmt(m.palm_px, 0) : "—");
    r.palm.side(m.distance_valid ? "" : "no hand");
    r.light.set(fmt(m.lighting_brightness, 0), m.lighting_ok ? "good" : "bad");
    r.light.side(m.lighting_ok ? "bright enough" : "too dark");
    r.fps.set(fmt(m.measured_fps));
    r.body.set(fmt(m.measured_body_fps));
    r.body.side(`target ${fmt(m.body_fps_target)}`);
    if (!m.ptz_available) {
      ptzLine.textContent = "This camera cannot pan or tilt with the capture back end in use.";
    } else {
      const g = m.ptz;
      ptzLine.textContent = `${g ? `Pan ${fmt(g.pan_deg)}° · tilt ${fmt(g.tilt_deg)}° · zoom ${g.zoom}` : "No gimbal reading yet"} · ${m.ptz_frozen ? "follow off" : m.ptz_tracking ? `following (${m.ptz_reason})` : "follow paused"}`;
    }
  }));

  const view = cardWithActions(
    "Setup picture",
    "Stand where visitors stand. Green: body, amber: hand and its crop, cross: shoulder centre.",
    [verdict, home],
    stream,
    h("div", { style: "height:12px" }),
    readings,
    readingsNote,
    h("div", { style: "height:8px" }),
    ptzLine,
    ptzLineMsg,
  );

  // --- step 1: detect ---
  const detectLine = messageLine();
  const detectInfo = h("dl", { class: "kv small", hidden: true });
  const s1 = step(1, "Detect the camera", "Identifies the camera in use, its USB link and the mode it delivers now, and starts the setup picture.");
  const detect = async () => {
    detectLine.clear();
    try {
      const res = await get("/api/camera/detect");
      state.detection = res.detection;
      const d = res.detection;
      if (d.status !== "detected") {
        detectInfo.hidden = true;
        detectLine.show(d.error || "No camera detected.", "warn");
        s1.set("active");
        return;
      }
      const p = d.profile;
      fill(detectInfo, ...[
        ["Camera", p.name],
        ["USB id", `${d.vid}:${d.pid}`],
        ["Index", String(d.device_index)],
        ["Delivering", `${p.capture_width}×${p.capture_height} at ${fmt(p.fps)} fps`],
        ["USB link", usbText(p.usb)],
      ].flatMap(([k, v]) => [h("dt", null, k), h("dd", null, v)]));
      detectInfo.hidden = false;
      if (p.usb && p.usb.limited) detectLine.show("The camera runs below its USB speed: the picture may be limited.", "warn");
      s1.set("done");
      s2.set(state.probe && state.probe.status === "done" ? "done" : "active");
      if (state.chosenIndex === null) state.chosenIndex = d.device_index;
      renderCameras();
      renderModes();
    } catch (err) {
      s1.set("active");
      detectInfo.hidden = true;
      await explainNoFrames(err);
      throw err;
    }
  };

  // Detection needs frames: when the camera gives none (most often because
  // it does not deliver the configured mode), say what to do, with the
  // server's own words underneath.
  let retries = 0;
  const explainNoFrames = async (err) => {
    const noFrames = err instanceof ApiError && (err.status === 409 || /^detect_camera requires the live capture settings/.test(err.message));
    if (!noFrames) {
      detectLine.error(err);
      return;
    }
    let mode = "";
    let reason = "";
    try {
      const c = await get("/api/camera/status");
      // A camera that opened a moment ago has its first frames on the way.
      if (c.camera_ok && retries < 5 && !stopped) {
        retries += 1;
        detectLine.show("The camera has just started; detecting again…", "");
        setTimeout(() => detect().catch(() => {}), 1000);
        return;
      }
      mode = ` (${c.width}×${c.height} at ${c.fps} fps)`;
      const cap = (await get("/api/health")).pipeline.threads.capture || {};
      reason = [cap.fault, cap.last_error].find((x) => typeof x === "string" && x.trim()) || "";
    } catch {
      // the plain advice stands on its own
    }
    detectLine.show("");
    fill(
      detectLine,
      h("b", null, `The camera gives no pictures in the configured mode${mode}.`),
      " Test the camera (step 2), then choose one of the modes it really gives (step 3).",
      reason ? h("div", { class: "small", style: "margin-top:4px" }, reason) : null,
      h("details", { class: "small muted", style: "margin-top:4px" }, h("summary", null, "What the server said"), err.message),
    );
    detectLine.hidden = false;
    detectLine.className = "notice warn";
  };
  s1.body.append(h("div", { class: "row" }, actionButton("Detect camera", () => detect().catch(() => {}), { kind: "primary", iconName: "camera" })), detectLine, detectInfo);

  // --- step 2: test ---
  const s2 = step(2, "Test the camera", "Tries every capture mode the camera offers and keeps those it really delivers. The picture stops while the test runs.");
  const camSelect = h("select", { id: "probe-camera", "aria-label": "Camera to test" });
  camSelect.addEventListener("change", () => {
    state.chosenIndex = Number(camSelect.value);
    renderModes();
  });
  const probeLine = messageLine();
  const probeBar = h("div", { class: "progress", hidden: true }, h("span"));
  const probeText = h("div", { class: "small muted", hidden: true });
  const testBtn = actionButton("Test camera", async () => {
    probeLine.clear();
    const body = state.chosenIndex === null ? {} : { index: state.chosenIndex };
    await post("/api/camera/formats/probe", body);
    await pollFormats(true);
  }, { kind: "secondary", iconName: "check", line: probeLine });
  s2.body.append(h("div", { class: "row" }, camSelect, testBtn), probeBar, probeText, probeLine);

  // --- step 3: choose mode ---
  const s3 = step(3, "Choose the capture mode", "Only modes the test found are offered. Choosing one saves it and restarts the pipeline with it.");
  const modesBox = h("div", { class: "small muted" }, "Test the camera to see its modes.");
  const modeLine = messageLine();
  const modeBar = h("div", { class: "progress busy", hidden: true }, h("span"));
  s3.body.append(modesBox, modeBar, modeLine);

  const renderCameras = () => {
    const cams = state.cameras;
    camSelect.replaceChildren(...(cams.length ? cams.map((c) => h("option", { value: c.index }, `${c.index}: ${c.name}${c.current ? " (configured)" : ""}`)) : [h("option", { value: "" }, "No camera listed")]));
    if (state.chosenIndex === null) {
      const cur = cams.find((c) => c.current) || cams[0];
      if (cur) state.chosenIndex = cur.index;
    }
    if (state.chosenIndex !== null) camSelect.value = String(state.chosenIndex);
  };

  const currentMode = () => {
    const d = state.detection;
    return d && d.profile ? { w: d.profile.capture_width, h: d.profile.capture_height } : null;
  };

  const renderModes = () => {
    const cam = state.cameras.find((c) => c.index === state.chosenIndex);
    const key = cam ? `${cam.vid}:${cam.pid}` : null;
    let modes = null;
    let when = null;
    if (state.probe && state.probe.status === "done" && state.probe.camera && state.probe.camera.index === state.chosenIndex) {
      modes = state.probe.modes;
    } else if (key && state.stored && state.stored[key]) {
      modes = state.stored[key].modes;
      when = state.stored[key].ts_ms;
    }
    if (state.stored && state.stored._error) {
      modeLine.show(`Stored test results cannot be read: ${state.stored._error}`, "bad");
    }
    if (!modes || !modes.length) {
      fill(modesBox, cam ? `“${cam.name}” has not been tested yet.` : "Test the camera to see its modes.");
      s3.set("");
      return;
    }
    s3.set("active");
    const cur = currentMode();
    const rows = [...modes]
      .sort((a, b) => b.width * b.height - a.width * a.height || b.fps - a.fps)
      .map((m) => {
        const inUse = cur && cur.w === m.width && cur.h === m.height;
        const use = actionButton(inUse ? "Use again" : "Use", () => chooseMode(m), { kind: inUse ? "small secondary" : "small primary", line: modeLine });
        return h("tr", { class: inUse ? "selected" : "" }, h("td", null, `${m.width}×${m.height}`), h("td", { class: "num" }, m.fps ? fmt(m.fps, 2) : "—"), h("td", { class: "mono" }, m.fourcc || "—"), h("td", { class: "num" }, use));
      });
    fill(
      modesBox,
      when ? h("div", { class: "small muted", style: "margin-bottom:6px" }, `Tested ${new Date(when).toLocaleString()}`) : null,
      h("div", { style: "max-height:240px;overflow:auto" },
        h("table", { class: "data" }, h("thead", null, h("tr", null, h("th", null, "Size"), h("th", { class: "num" }, "Rate"), h("th", null, "Format"), h("th"))), h("tbody", null, rows))),
    );
  };

  const chooseMode = async (m) => {
    modeLine.clear();
    modeBar.hidden = false;
    try {
      const body = { width: m.width, height: m.height, fps: m.fps };
      if (state.chosenIndex !== null) body.index = state.chosenIndex;
      const res = await post("/api/camera/mode", body);
      const a = res.applied;
      modeLine.show(`Pipeline restarted: capturing ${a.width}×${a.height} at ${a.fps} fps from camera ${a.index}. Detecting again…`, "good");
      s3.set("done");
      state.probe = null;
      // The rebuilt pipeline has no camera profile until detection runs on
      // it, and detection refuses until the reopened camera has delivered
      // a couple of frames: try again for a few seconds.
      await waitForFrames();
      for (let i = 0; i < 20; i++) {
        try {
          await detect();
          break;
        } catch {
          await new Promise((res) => setTimeout(res, 300));
        }
      }
      modeLine.show(`Pipeline restarted: capturing ${a.width}×${a.height} at ${a.fps} fps from camera ${a.index}.`, "good");
    } finally {
      modeBar.hidden = true;
    }
  };

  const waitForFrames = async () => {
    for (let i = 0; i < 40; i++) {
      try {
        const c = await get("/api/camera/status");
        if (c.camera_ok && c.fps_delivered > 0) return;
      } catch {
        return;
      }
      await new Promise((res) => setTimeout(res, 250));
    }
  };

  let polling = false;
  const pollFormats = async (untilDone = false) => {
    if (polling) return;
    polling = true;
    try {
      for (;;) {
        const f = await get("/api/camera/formats");
        state.probe = f.probe;
        state.cameras = f.cameras;
        state.stored = f.stored;
        renderCameras();
        const p = f.probe;
        const running = p.status === "running";
        probeBar.hidden = !running;
        probeText.hidden = !running;
        if (running) {
          const total = p.progress_total || 0;
          const done = p.progress_done || 0;
          probeBar.classList.toggle("busy", !total);
          probeBar.firstChild.style.width = total ? `${Math.round((100 * done) / total)}%` : "";
          probeText.textContent = total ? `${p.progress} (${done} of ${total})` : p.progress || "Starting…";
          s2.set("active");
        } else if (p.status === "done") {
          s2.set("done");
          probeLine.show(`Test finished: ${p.modes.length} working mode${p.modes.length === 1 ? "" : "s"}${p.camera ? ` on “${p.camera.name}”` : ""}.`, "good");
        } else if (p.status === "failed") {
          probeLine.show(`Test failed: ${p.error}`, "bad");
        }
        renderModes();
        if (!untilDone || !running) break;
        await new Promise((res) => setTimeout(res, 500));
        if (stopped) break;
      }
    } catch (err) {
      probeLine.error(err);
    } finally {
      polling = false;
    }
  };
  let stopped = false;
  stops.push(() => {
    stopped = true;
  });

  const steps = cardWithActions("Camera", "Three steps, top to bottom.", [], h("div", { class: "steps" }, s1.el, s2.el, s3.el));
  fill(root, h("div", { class: "grid two" }, view, steps));

  // Start from what the server already knows.
  pollFormats(true).then(() => detect().catch(() => {}));
  return { unmount: () => stops.forEach((s) => s()) };
}

function step(n, title, text) {
  const num = h("div", { class: "n" }, String(n));
  const body = h("div", { class: "stack", style: "gap:8px" });
  const el = h("div", { class: "step" }, num, h("div", null, h("h3", null, title), h("p", null, text), body));
  return {
    el,
    body,
    set(kind) {
      el.classList.toggle("done", kind === "done");
      el.classList.toggle("active", kind === "active");
      fill(num, kind === "done" ? icon("check") : String(n));
    },
  };
}
