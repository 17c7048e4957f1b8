// Output: the body data sent to other software (OSC and VMC over UDP), the
// Spout video of the content page where the platform has Spout, and where
// and how the content window shows the public page.

import { get, post } from "../../lib/api.js";
import { fill, fmt, h, setPill } from "../../lib/dom.js";
import { Store } from "../store.js";
import { card, cardWithActions, every, messageLine, metric, numberSetting, selectSetting, switchSetting, textSetting } from "../widgets.js";

export function mount(root) {
  const stops = [];
  let monitors = [];
  const store = new Store(
    async () => {
      const r = await get("/api/output/status");
      monitors = r.monitors;
      return r.config;
    },
    (patch) => post("/api/output/config", patch),
  );
  const loadLine = messageLine();

  const oscPackets = metric("OSC packets");
  const vmcPackets = metric("VMC packets");
  const lastSend = metric("Last send");
  const sendError = h("div", { class: "notice bad", hidden: true });
  const bodyNote = h("div", { class: "notice warn", hidden: true }, "Body landmarks are off (Control page): the body outputs have nothing to send.");
  const spoutState = h("span", { class: "pill" }, "…");
  const spoutNote = h("div", { class: "notice", hidden: true });
  const spoutRate = metric("Spout rate", "fps");

  const showStats = (r) => {
    const s = r.stats;
    oscPackets.set(s.osc_packets.toLocaleString());
    vmcPackets.set(s.vmc_packets.toLocaleString());
    lastSend.set(s.last_send_ts_ms ? new Date(s.last_send_ts_ms).toLocaleTimeString() : "never");
    sendError.hidden = !s.last_error;
    sendError.textContent = s.last_error ? `Last send failed: ${s.last_error}` : "";
    bodyNote.hidden = !!r.body_landmarks_enabled;
    setPill(spoutState, !s.spout_available ? "Not available" : s.spout_running ? "Running" : "Stopped", !s.spout_available ? "" : s.spout_running ? "good" : "");
    spoutRate.set(fmt(s.spout_fps));
    const notes = [];
    if (!s.spout_available) notes.push("Spout is a Windows video-sharing system; this computer has no Spout output.");
    if (s.spout_error) notes.push(s.spout_error);
    spoutNote.hidden = !notes.length;
    spoutNote.className = `notice ${s.spout_error ? "bad" : ""}`;
    spoutNote.textContent = notes.join(" ");
  };
  stops.push(every(1000, async () => {
    try {
      showStats(await get("/api/output/status"));
    } catch {
      // the load line already shows why the page has no data
    }
  }, { immediate: false }));

  const osc = card(
    "OSC",
    "Body landmarks and the 3-D pose as OSC 1.0 messages over UDP.",
    switchSetting(store, "osc_enabled", "Send OSC", null),
    textSetting(store, "osc_host", "Receiver", "Host name or IP address.", { width: "12em" }),
    numberSetting(store, "osc_port", "Port", null, { min: 1, max: 65535 }),
    switchSetting(store, "osc_send_2d", "2-D landmarks", "Screen positions with visibility."),
    switchSetting(store, "osc_send_3d", "3-D pose", "The metric pose and its joints."),
  );
  const vmc = card(
    "VMC",
    "Bone rotations for avatar software (VMC protocol over UDP).",
    switchSetting(store, "vmc_enabled", "Send VMC", null),
    textSetting(store, "vmc_host", "Receiver", "Host name or IP address.", { width: "12em" }),
    numberSetting(store, "vmc_port", "Port", null, { min: 1, max: 65535 }),
  );
  const sent = card("Sent", "Counters of the running pipeline.", h("div", { class: "metrics" }, oscPackets, vmcPackets, lastSend), h("div", { style: "height:10px" }), bodyNote, sendError);
  const spout = cardWithActions(
    "Spout",
    "The content page as a video texture for other programs on this computer.",
    spoutState,
    spoutNote,
    switchSetting(store, "spout_enabled", "Send Spout", null),
    textSetting(store, "spout_size", "Size", "Width x height, for example 1920x1080.", { width: "9em" }),
    numberSetting(store, "spout_fps", "Frame rate", null, { min: 1, max: 120, unit: "fps" }),
    h("div", { class: "metrics", style: "margin-top:8px" }, spoutRate),
  );
  const display = card(
    "Public display",
    "Where the content window shows the public page when the show starts.",
    selectSetting(store, "public_display_mode", "Display", null, [
      { value: "fullscreen", label: "Full screen" },
      { value: "windowed", label: "In a window" },
      { value: "off", label: "Off (Spout only)" },
    ]),
    selectSetting(store, "public_display_monitor", "Screen", "Automatic uses the screen the Kiosk Manager is on.", () => [
      { value: "", label: "Automatic" },
      ...monitors.map((m) => ({ value: m.device, label: `${m.device} · ${m.width}×${m.height}${m.primary ? " (primary)" : ""}` })),
    ]),
    selectSetting(store, "public_display_resolution", "Render scale", "HD lays the page out as on a 1920×1080 screen.", [
      { value: "hd", label: "HD" },
      { value: "native", label: "Native" },
    ]),
    textSetting(store, "public_display_window_size", "Window size", "For the windowed display, for example 1280x720.", { width: "9em" }),
  );

  store.refresh().then(async () => {
    showStats(await get("/api/output/status"));
  }).catch((err) => loadLine.error(err));

  fill(root, loadLine, h("div", { class: "grid" }, osc, vmc, sent, display, spout));
  return { unmount: () => stops.forEach((s) => s()) };
}
