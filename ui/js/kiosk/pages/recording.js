// Recording Studio (Main feature set): raw camera takes for tuning gestures
// offline. A take reopens the camera at the studio's size and writes every
// frame to an MP4 with a JSON description beside it.

import { get, post } from "../../lib/api.js";
import { fill, fmt, h, setPill } from "../../lib/dom.js";
import { actionButton, card, cardWithActions, every, messageLine, metric } from "../widgets.js";

export function mount(root) {
  const stops = [];
  const line = messageLine();
  const label = h("input", { type: "text", id: "take-label", placeholder: "swipe_left", maxlength: 64, style: "width:14em", pattern: "[A-Za-z0-9_\\-]{1,64}" });
  const state = h("span", { class: "pill" }, "…");
  const elapsed = metric("Elapsed", "s");
  const frames = metric("Frames written");
  const dropped = metric("Dropped");
  const disk = metric("Free disk", "MB");
  const bar = h("div", { class: "progress" }, h("span"));
  const info = h("div", { class: "small muted" });
  const last = h("div", { class: "stack" });
  const takes = h("div", { class: "list" });

  const start = actionButton("Start take", async () => {
    const r = await post("/api/recording/start", { label: label.value });
    show(r.status);
  }, { kind: "primary", iconName: "record", line });
  const stop = actionButton("Stop", async () => {
    const r = await post("/api/recording/stop");
    show(r.status);
    loadTakes();
  }, { kind: "danger", iconName: "stop", line });

  let wasRecording = false;
  const show = (s) => {
    setPill(state, s.recording ? `Recording ${s.take_id}` : "Idle", s.recording ? "bad" : "");
    elapsed.set(fmt(s.elapsed_s));
    elapsed.side(`of ${fmt(s.max_duration_s, 0)}`);
    frames.set(String(s.frames_written));
    dropped.set(String(s.frames_dropped), s.frames_dropped ? "warn" : "");
    disk.set(s.free_disk_mb === null ? "—" : s.free_disk_mb.toLocaleString());
    bar.firstChild.style.width = s.recording ? `${Math.min(100, (100 * s.elapsed_s) / s.max_duration_s)}%` : "0";
    info.textContent = `Takes are ${s.width}×${s.height} at ${s.fps} fps${s.recording ? (s.writer_open ? " · writing" : " · waiting for the camera to deliver that size") : ""}.`;
    start.hidden = s.recording;
    stop.hidden = !s.recording;
    label.disabled = s.recording;
    if (s.error) line.show(s.error, "bad");
    const t = s.last_take;
    fill(last, t ? h("dl", { class: "kv small" }, [["Take", t.take_id], ["Label", t.label], ["Frames", `${t.video_frames} (${t.frames_dropped} dropped)`], ["Length", `${fmt(t.duration_s, 2)} s`], ["Ended by", t.stop_reason === "operator" ? "Stop" : "the length limit"]].flatMap(([k, v]) => [h("dt", null, k), h("dd", null, v)])) : h("div", { class: "small muted" }, "No take recorded since Quillmote started."));
    if (wasRecording && !s.recording) loadTakes();
    wasRecording = s.recording;
  };

  const loadTakes = async () => {
    try {
      const r = await get("/api/recording/takes");
      fill(takes, r.takes.length ? r.takes.slice(-30).reverse().map((t) => h("div", { class: "list-item" }, h("div", { class: "grow" }, h("b", null, t.take_id), h("span", null, t.label)), h("span", { class: "small muted" }, `${fmt(t.video_mb)} MB`))) : h("div", { class: "small muted" }, "No takes stored yet."));
    } catch (err) {
      fill(takes, h("div", { class: "notice bad" }, err.message));
    }
  };

  stops.push(every(500, async () => {
    try {
      show((await get("/api/recording/status")).status);
    } catch (err) {
      line.error(err);
    }
  }));
  loadTakes();

  const img = h("img", { alt: "Camera" });
  const note = h("div", { class: "placeholder" }, "Waiting for the camera…");
  img.onload = () => (note.hidden = true);
  img.src = "/api/camera/mjpeg";
  stops.push(() => img.removeAttribute("src"));

  const take = cardWithActions(
    "Take",
    "One take per gesture performance. The label names the take's folder.",
    state,
    h("div", { class: "row" }, h("label", { for: "take-label", class: "small muted" }, "Label"), label, start, stop),
    h("div", { style: "height:12px" }),
    bar,
    h("div", { style: "height:12px" }),
    h("div", { class: "metrics" }, elapsed, frames, dropped, disk),
    h("div", { style: "height:8px" }),
    info,
    line,
  );
  fill(
    root,
    h("div", { class: "grid two" },
      h("div", { class: "stack" }, take, card("Last take", null, last)),
      h("div", { class: "stack" }, card("Camera", null, h("div", { class: "stream" }, img, note)), card("Stored takes", "data/gestures/takes, newest first.", takes))),
  );
  return { unmount: () => stops.forEach((s) => s()) };
}
