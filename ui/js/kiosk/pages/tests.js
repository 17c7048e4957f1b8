// Test runs (Main feature set): an interaction test of about 30 seconds on
// the test page in the content window. The page records what the visitor
// did; the server adds the machine's load, the settings, the camera profile
// and the gesture logs, and stores one record in data/tests.

import { post } from "../../lib/api.js";
import { fill, h } from "../../lib/dom.js";
import { actionButton, card, messageLine } from "../widgets.js";

export function mount(root) {
  const line = messageLine();
  const launch = actionButton("Open the test page", async () => {
    const r = await post("/api/kiosk/launch", { page: "test.html" });
    line.show(`${r.message}. The test runs in the content window.`, "good");
  }, { kind: "primary", iconName: "tests", line });
  const steps = h(
    "ol",
    { class: "small", style: "margin:0;padding-left:18px;display:grid;gap:6px" },
    h("li", null, "Detect the camera on the Camera Setup page first: the record stores its profile."),
    h("li", null, "Open the test page. It shows the current content page with a ring of targets over it."),
    h("li", null, "Press Start on the test page (or point at it). For 30 seconds, point at each target as it lights up and click it."),
    h("li", null, "The result appears on the test page and is saved as data/tests/<test id>_<date>_<time>.json."),
  );
  fill(
    root,
    h("div", { class: "grid" },
      card("Interaction test", "Measures how well visitors can point and click with the current settings and camera.", steps, h("div", { style: "height:14px" }), h("div", { class: "row" }, launch), line),
      card("What a record holds", null, h("ul", { class: "small muted", style: "margin:0;padding-left:18px;display:grid;gap:4px" },
        h("li", null, "The test page's results: targets hit and missed, time to click, cursor message rate and latency."),
        h("li", null, "Processor and GPU load and temperatures sampled every second during the run (Linux devices)."),
        h("li", null, "The click, cursor, gesture, pose gate, crop, body and camera settings, and the camera profile."),
        h("li", null, "The stroke gesture templates and the gesture detector's logs.")))),
  );
  return null;
}
