// The public page against the real pipeline, with a recorded pointing hand
// as the camera: the cursor drawn on the page follows the "pointer_fast"
// positions (within 1% of the window), and a click message from the click
// detector shows its ripple where the click landed.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { BASE, Server, installSampleContent, keepSettings, launchBrowser, watchedPage } from "./harness.mjs";

let server;
let browser;
let restore;
let sample;

// The test's own record of what arrived on the page's socket, independent of
// the page's code: every message with its arrival time.
function recordWire() {
  window.__wire = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (e) => {
        try {
          const m = JSON.parse(e.data);
          if (m.type === "pointer_fast") window.__wire.push({ t: performance.now(), type: m.type, xy: m.payload.pointer.xy, visible: m.payload.pointer.visible });
          if (m.type === "click_event") window.__wire.push({ t: performance.now(), type: m.type, xy: [m.payload.cursor_x, m.payload.cursor_y] });
        } catch {
          // not a message of ours
        }
      });
    }
  };
}

before(async () => {
  restore = keepSettings();
  sample = installSampleContent();
  server = await new Server({ settings: { idle_timeout_seconds: 3600 } }).start();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (restore) restore();
});

test("the drawn cursor tracks pointer_fast within 1% of the window, and a click shows its ripple", async () => {
  const page = await watchedPage(browser);
  await page.addInitScript(recordWire);
  await page.goto(`${BASE}/edge/public.html?content_url=${encodeURIComponent(sample)}`);

  // Sample right after the page has drawn twice: the drawn position must be
  // one of the two newest positions that had arrived by then.
  const samples = [];
  const deadline = Date.now() + 45000;
  while (samples.length < 40 && Date.now() < deadline) {
    const s = await page.evaluate(
      () =>
        new Promise((resolve) =>
          requestAnimationFrame(() =>
            requestAnimationFrame(() => {
              const c = document.getElementById("cursor");
              const r = c.getBoundingClientRect();
              const fast = window.__wire.filter((m) => m.type === "pointer_fast");
              resolve({ state: c.dataset.state, x: r.left, y: r.top, w: innerWidth, h: innerHeight, recent: fast.slice(-2), age: fast.length ? performance.now() - fast[fast.length - 1].t : null });
            }),
          ),
        ),
    );
    const last = s.recent[s.recent.length - 1];
    if (last && last.visible && s.age < 400 && s.state !== "hidden") samples.push(s);
    await page.waitForTimeout(120);
  }
  assert.ok(samples.length >= 40, `only ${samples.length} samples with a visible cursor in 45 s`);
  const errors = samples.map((s) => Math.min(...s.recent.map((m) => Math.max(Math.abs(m.xy[0] * s.w - s.x) / s.w, Math.abs(m.xy[1] * s.h - s.y) / s.h))));
  const worst = Math.max(...errors);
  assert.ok(worst <= 0.01, `drawn cursor off by ${(worst * 100).toFixed(2)}% of the window`);
  // The hand moves in the video: the samples cover a real stretch of screen.
  const xs = samples.map((s) => s.x / s.w);
  const ys = samples.map((s) => s.y / s.h);
  const span = Math.max(Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys));
  assert.ok(span > 0.05, `the cursor hardly moved (${span.toFixed(3)})`);

  // The video's hand clicks (the finger dips) every few seconds; take the
  // next click and find its ripple while it plays.
  const seen = await page.evaluate(() => window.__wire.filter((m) => m.type === "click_event").length);
  const click = await page.waitForFunction((n) => window.__wire.filter((m) => m.type === "click_event")[n], seen, { timeout: 45000, polling: "raf" });
  const c = await click.jsonValue();
  const ripple = await page.waitForFunction(
    () => {
      const el = document.querySelector("#ripples .ripple:last-child");
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return { x: r.left, y: r.top, w: innerWidth, h: innerHeight };
    },
    null,
    { timeout: 1000, polling: "raf" },
  );
  const r = await ripple.jsonValue();
  assert.ok(Math.abs(c.xy[0] * r.w - r.x) / r.w <= 0.01 && Math.abs(c.xy[1] * r.h - r.y) / r.h <= 0.01, `ripple at ${r.x},${r.y} for a click at ${c.xy}`);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
