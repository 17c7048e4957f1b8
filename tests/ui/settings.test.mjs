// Settings changed in the Kiosk Manager are saved by their routes: read back
// through the route, still there after the program restarts, shown again by
// the page, and told to the public page live. A group whose routes are not
// built yet (501) skips its test.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { BASE, Server, api, keepSettings, launchBrowser, watchedPage } from "./harness.mjs";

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

async function until(fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
}

test("a Control switch and the cursor size are saved, read back and kept after a restart", async (t) => {
  if ((await api("/api/kiosk/config", { method: "POST", body: {} })).status === 501) return t.skip("the kiosk settings route is not built yet");
  const before = (await api("/api/kiosk/status")).json.config;
  assert.equal(before.gesture_click_enabled, true);

  const page = await watchedPage(browser);
  await page.goto(`${BASE}/ui/kiosk.html#/control`);
  const click = page.getByRole("switch", { name: "Click", exact: true });
  await click.waitFor();
  assert.equal(await click.isChecked(), true);
  await click.click();
  await page.getByRole("slider", { name: "Cursor size" }).fill("1.5");

  const saved = await until(async () => {
    const c = (await api("/api/kiosk/status")).json.config;
    return c.gesture_click_enabled === false && c.cursor_scale === 1.5 ? c : null;
  });
  assert.ok(saved, "the route did not report the change");

  await server.restart();
  const again = (await api("/api/kiosk/status")).json.config;
  assert.equal(again.gesture_click_enabled, false);
  assert.equal(again.cursor_scale, 1.5);
  await page.reload();
  await click.waitFor();
  await page.waitForFunction(() => document.querySelector("output")?.textContent === "1.50×");
  assert.equal(await click.isChecked(), false);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a refused value shows the route's own reason beside the control", async (t) => {
  if ((await api("/api/kiosk/config", { method: "POST", body: {} })).status === 501) return t.skip("the kiosk settings route is not built yet");
  const page = await watchedPage(browser);
  await page.goto(`${BASE}/ui/kiosk.html#/control`);
  const backend = page.getByRole("combobox", { name: "Body model" });
  await backend.waitFor();
  const status = (await api("/api/kiosk/status")).json.config;
  if (status.body_backend_available) return t.skip("the GPU backend is available here, so choosing it is not refused");
  await backend.selectOption("rtmw");
  const row = page.locator(".setting", { has: backend });
  await row.locator(".err:not([hidden])").waitFor();
  assert.equal((await row.locator(".err").textContent()).trim(), `the GPU backend is not available here: ${status.body_backend_reason}`);
  assert.equal(await backend.inputValue(), "mediapipe");
  assert.equal((await api("/api/kiosk/status")).json.config.body_backend, "mediapipe");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("an Output port is saved and kept after a restart", async (t) => {
  if ((await api("/api/output/status")).status === 501) return t.skip("the Output page routes are not built yet");
  const page = await watchedPage(browser);
  await page.goto(`${BASE}/ui/kiosk.html#/output`);
  const port = page.locator(".card", { hasText: "OSC 1.0" }).getByRole("spinbutton", { name: "Port" });
  await port.waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll("input[type=number]")].some((i) => i.value !== ""));
  await port.fill("9123");
  await port.press("Tab");
  assert.ok(await until(async () => (await api("/api/output/status")).json.config.osc_port === 9123), "the route did not report the port");
  await server.restart();
  assert.equal((await api("/api/output/status")).json.config.osc_port, 9123);
  await page.reload();
  await port.waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll("input[type=number]")].some((i) => i.value === "9123"));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the sound volume is saved and reaches an open public page at once", async (t) => {
  if ((await api("/api/audio/settings", { method: "POST", body: {} })).status === 501) return t.skip("the audio route is not built yet");
  const show = await watchedPage(browser);
  const heard = [];
  show.on("websocket", (ws) => ws.on("framereceived", (f) => {
    try {
      const m = JSON.parse(f.payload);
      if (m.type === "audio_settings") heard.push(m.payload);
    } catch {
      // not JSON
    }
  }));
  await show.goto(`${BASE}/edge/public.html?content_url=`);
  await show.waitForTimeout(500);

  const page = await watchedPage(browser);
  await page.goto(`${BASE}/ui/kiosk.html#/content`);
  const volume = page.getByRole("slider", { name: "Volume" });
  await volume.waitFor();
  await volume.fill("0.35");
  assert.ok(await until(() => heard.find((p) => p.audio_volume === 0.35)), "the public page heard no audio_settings");
  assert.equal((await api("/api/kiosk/status")).json.config.audio_volume, 0.35);
  await server.restart();
  assert.equal((await api("/api/kiosk/status")).json.config.audio_volume, 0.35);
  assert.deepEqual([...page.problems, ...show.problems], []);
  await page.context().close();
  await show.context().close();
});
