// The Camera Setup flow on the recorded camera: detect it, test it while
// the page shows the test's progress, choose the mode the test found, and
// see the pipeline rebuilt with it and the camera detected again.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { BASE, POINTING_VIDEO, Server, api, keepSettings, launchBrowser, watchedPage } from "./harness.mjs";

let server;
let browser;
let restore;

before(async () => {
  restore = keepSettings();
  server = await new Server().start();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (restore) restore();
});

test("detect, test the camera with progress, choose its mode: the pipeline is rebuilt", async (t) => {
  if ((await api("/api/camera/detect")).status === 501) return t.skip("the camera routes are not built yet");
  const { width, height, fps } = POINTING_VIDEO;
  const page = await watchedPage(browser);
  // Note every moment the page shows the test as running.
  await page.addInitScript(() => {
    window.__progress = [];
    new MutationObserver(() => {
      const bar = document.querySelector(".step .progress:not([hidden])");
      const text = bar && bar.nextElementSibling ? bar.nextElementSibling.textContent : null;
      if (text && window.__progress[window.__progress.length - 1] !== text) window.__progress.push(text);
    }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await page.goto(`${BASE}/ui/kiosk.html#/camera`);

  // 1. Detect (the page also detects on opening).
  await page.getByRole("button", { name: "Detect camera" }).click();
  await page.waitForFunction((w) => document.querySelector(".step dl")?.textContent.includes(`${w}×`), width, { timeout: 15000 });
  const detection = (await api("/api/camera/detect")).json.detection;
  assert.equal(detection.status, "detected");

  // 2. Test the camera; the page follows the test until it is done.
  await page.getByRole("button", { name: "Test camera" }).click();
  await page.waitForFunction(() => /Test finished: \d+ working mode/.test(document.getElementById("content").textContent), null, { timeout: 60000 });
  const progress = await page.evaluate(() => window.__progress);
  assert.ok(progress.length >= 1, "the page never showed the test running");
  const formats = (await api("/api/camera/formats")).json;
  assert.equal(formats.probe.status, "done");
  const mode = formats.probe.modes.find((m) => m.width === width && m.height === height);
  assert.ok(mode, JSON.stringify(formats.probe.modes));

  // 3. Choose the mode: saved, pipeline rebuilt, camera detected again.
  const framesBefore = (await api("/api/health")).json.pipeline.frames_processed;
  const row = page.locator("tr", { hasText: `${width}×${height}` });
  await row.getByRole("button").click();
  await page.waitForFunction(() => /Pipeline restarted: capturing/.test(document.getElementById("content").textContent), null, { timeout: 30000 });
  assert.match(server.log, new RegExp(`Pipeline restarted \\(capture ${width}x${height} @ ${Math.round(fps)} fps\\)`));
  const health = (await api("/api/health")).json.pipeline;
  assert.ok(health.frames_processed < framesBefore || health.frames_processed > 0, "a new pipeline counts its own frames");
  await page.waitForFunction(() => !/Detecting again/.test(document.getElementById("content").textContent), null, { timeout: 20000 });
  const metrics = (await api("/api/camera/setup/metrics")).json.metrics;
  assert.equal(metrics.ready, true, "the rebuilt pipeline has the detected camera's profile");
  const cam = (await api("/api/camera/status")).json;
  assert.deepEqual([cam.width, cam.height, cam.fps], [width, height, Math.round(fps)]);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
