// Control: the operator switches of the settings record. Each change goes to
// the kiosk settings route at once and takes effect on the pipeline's next
// frame; a refusal is shown beside the control.

import { errorText, get, post } from "../../lib/api.js";
import { fill, h } from "../../lib/dom.js";
import { actionButton, card, every, messageLine, numberSetting, rangeSetting, selectSetting, switchSetting } from "../widgets.js";

export function mount(root, ctx) {
  const { kiosk } = ctx;
  const stops = [];

  const pointer = card(
    "Pointer and gestures",
    "What a visitor's hand can do in the content window.",
    switchSetting(kiosk, "gesture_cursor_enabled", "Cursor", "Pointing with the index finger moves the cursor."),
    switchSetting(kiosk, "gesture_click_enabled", "Click", "Dipping the pointing finger clicks where the cursor is."),
    switchSetting(kiosk, "gesture_wave_enabled", "Palm press", "Pushing an open palm toward the screen."),
    switchSetting(kiosk, "gesture_rotate_enabled", "Dial rotation", "Turning an open hand like a dial."),
    rangeSetting(kiosk, "cursor_scale", "Cursor size", "Scale of the cursor drawn on the public page (0.25 to 4).", { min: 0.25, max: 4, step: 0.05, format: (v) => `${v.toFixed(2)}×` }),
  );

  // --- body tracking and the body model ---
  const backendNote = h("div", { class: "notice", hidden: true });
  const showBackend = () => {
    const available = kiosk.get("body_backend_available");
    const reason = kiosk.get("body_backend_reason");
    if (available === undefined) return;
    backendNote.hidden = false;
    backendNote.className = `notice ${available ? "good" : ""}`;
    backendNote.textContent = available ? `The whole-body GPU model can run here. ${reason || ""}`.trim() : `The whole-body GPU model is not available here: ${reason}`;
  };
  kiosk.watch(showBackend);
  showBackend();

  const gpuLine = messageLine();
  const gpuBar = h("div", { class: "progress", hidden: true }, h("span"));
  const gpuText = h("div", { class: "small muted" });
  let gpuPoll = null;
  const showGpu = (s) => {
    gpuBar.hidden = !s.running;
    if (s.running) {
      gpuBar.classList.toggle("busy", !s.total);
      gpuBar.firstChild.style.width = s.total ? `${Math.round((100 * s.index) / s.total)}%` : "";
      gpuText.textContent = s.total ? `Downloading ${s.step} (${s.index} of ${s.total})` : `Downloading: ${s.step}`;
    } else if (s.done) {
      gpuText.textContent = "The GPU stack and model weights are downloaded. Restart Quillmote to use them.";
    } else if (s.error) {
      gpuText.textContent = "";
      gpuLine.show(s.error, "bad");
    } else {
      gpuText.textContent = "Downloads the GPU inference libraries and model weights (several hundred MB) once.";
    }
    return s.running;
  };
  const watchGpu = () => {
    if (gpuPoll) return;
    gpuPoll = every(1000, async () => {
      try {
        const s = await get("/api/models/rtmw/status");
        if (!showGpu(s) && gpuPoll) {
          gpuPoll();
          gpuPoll = null;
        }
      } catch (err) {
        gpuText.textContent = `Download status: ${errorText(err)}`;
        if (gpuPoll) gpuPoll();
        gpuPoll = null;
      }
    });
  };
  stops.push(() => gpuPoll && gpuPoll());
  const gpuBtn = actionButton("Download GPU model", async () => {
    gpuLine.clear();
    await post("/api/models/rtmw/download");
    watchGpu();
  }, { kind: "secondary", iconName: "download", line: gpuLine });
  get("/api/models/rtmw/status").then((s) => {
    showGpu(s);
    if (s.running) watchGpu();
  }).catch((err) => {
    gpuText.textContent = `Download status: ${errorText(err)}`;
  });

  const body = card(
    "Body tracking",
    "The body layer that content pages and the OSC/VMC output receive.",
    switchSetting(kiosk, "body_landmarks_enabled", "Body landmarks", "Track the whole body and send its landmarks to content pages and outputs."),
    switchSetting(kiosk, "body_3d_enabled", "3-D pose and bones", "Solve the metric 3-D pose and the bone rotations."),
    switchSetting(kiosk, "body_hand_landmarks_enabled", "Both hands", "Hand landmarks for each side on the body layer."),
    switchSetting(kiosk, "body_face_landmarks_enabled", "Face", "Face landmarks and the 52 expression dials."),
    selectSetting(kiosk, "body_backend", "Body model", "Changes take effect live.", [
      { value: "mediapipe", label: "Standard (CPU)" },
      { value: "rtmw", label: "Whole-body (GPU)" },
    ]),
    backendNote,
    h("div", { class: "setting" }, h("div", { class: "label" }, h("b", null, "GPU model files"), gpuText), h("div", { class: "control" }, gpuBtn)),
    gpuBar,
    gpuLine,
  );

  // --- pan, tilt and zoom ---
  const ptzLine = messageLine();
  const home = actionButton("Home camera", async () => {
    await post("/api/ptz/home");
    ptzLine.show("Homing requested: pan and tilt go to centre and zoom to the default.", "good");
  }, { kind: "secondary", iconName: "home", line: ptzLine });
  const ptz = card(
    "Camera follow",
    "For cameras that can pan, tilt and zoom.",
    switchSetting(kiosk, "ptz_follow_enabled", "Follow the visitor", "Pan and tilt keep the visitor's shoulders in frame."),
    switchSetting(kiosk, "ptz_auto_framing", "Auto framing", "Zoom so the shoulders fill the chosen size."),
    rangeSetting(kiosk, "ptz_framing_size", "Framing size", "Target shoulder width, as a share of the picture height.", { min: 0.1, max: 0.8, step: 0.01, format: (v) => `${Math.round(v * 100)}%` }),
    rangeSetting(kiosk, "ptz_vertical_position", "Vertical aim", "Where the shoulders sit, from the top of the picture.", { min: 0.1, max: 0.9, step: 0.01, format: (v) => `${Math.round(v * 100)}%` }),
    numberSetting(kiosk, "ptz_default_zoom", "Home zoom", "The zoom the camera returns to, in the camera's own units.", { min: 0, step: 1 }),
    h("div", { class: "row", style: "margin-top:10px" }, home),
    ptzLine,
  );

  const status = h("div", { class: "small muted", style: "margin-bottom:14px" });
  const showStatus = () => {
    if (kiosk.loadError) fill(status, h("div", { class: "notice bad" }, `The kiosk settings could not be read: ${errorText(kiosk.loadError)}`));
    else fill(status);
  };
  kiosk.watch(showStatus);
  showStatus();
  if (!kiosk.loaded) kiosk.refresh().catch(() => {});

  fill(root, h("p", { class: "page-intro" }, "Switches apply on the next camera frame; nothing needs a restart."), status, h("div", { class: "grid" }, pointer, body, ptz));
  return { unmount: () => stops.forEach((s) => s()) };
}
