// The Main feature set (QUILLMOTE_MAIN=1): the Test runs and Recording
// Studio pages, a take started and stopped from the page, and a whole test
// run on the test page saved by the test-run routes. Skipped when this tree
// cannot start the Main feature set.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { BASE, ROOT, Server, api, installSampleContent, keepSettings, launchBrowser, seriousViolations, watchedPage } from "./harness.mjs";

let server = null;
let browser;
let restore;
let sample;
let unavailable = null;

before(async () => {
  restore = keepSettings();
  sample = installSampleContent();
  try {
    server = await new Server({ env: { QUILLMOTE_MAIN: "1" } }).start();
  } catch (err) {
    unavailable = String(err.message).split("\n").find((l) => l.includes("QUILLMOTE_MAIN")) || String(err.message).split("\n")[0];
    server = null;
  }
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (restore) restore();
});

test("the Main pages are offered and a take is started and stopped from the Recording Studio", async (t) => {
  if (!server) return t.skip(`the Main feature set does not start here: ${unavailable}`);
  if ((await api("/api/recording/status")).status === 501) return t.skip("the Recording Studio routes are not built yet");
  const page = await watchedPage(browser);
  await page.goto(`${BASE}/ui/kiosk.html#/tests`);
  await page.waitForSelector('#nav a[data-page="tests"][aria-current="page"]');
  await page.goto(`${BASE}/ui/kiosk.html#/recording`);
  await page.waitForSelector('#nav a[data-page="recording"][aria-current="page"]');
  await page.fill("#take-label", "ui_check");
  await page.getByRole("button", { name: "Start take" }).click();
  await page.waitForFunction(() => /Recording take_\d+/.test(document.getElementById("content").textContent));
  await page.waitForTimeout(1200);
  await page.getByRole("button", { name: "Stop" }).click();
  await page.waitForFunction(() => document.getElementById("content").textContent.includes("ui_check") && /Idle/.test(document.getElementById("content").textContent));
  const takes = await (await fetch(`${BASE}/api/recording/takes`)).json();
  const mine = takes.takes.filter((x) => x.label === "ui_check");
  assert.ok(mine.length >= 1);
  fs.rmSync(path.join(ROOT, "data", "gestures", "takes", "ui_check"), { recursive: true, force: true });
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a 30-second run on the test page is saved by the test-run routes", async (t) => {
  if (!server) return t.skip(`the Main feature set does not start here: ${unavailable}`);
  if ((await api("/api/test/save", { method: "POST", body: {} })).status === 501) return t.skip("the test-run routes are not built yet");
  const page = await watchedPage(browser);
  await page.goto(`${BASE}/edge/test.html?content_url=${encodeURIComponent(sample)}`);
  await page.fill("#test-id", "uitest");
  await page.click("#start");
  await page.waitForSelector(".target.active");
  await page.waitForFunction(() => /Saved as |Not saved: /.test(document.getElementById("result").textContent), null, { timeout: 45000 });
  const result = await page.textContent("#result");
  const name = (result.match(/Saved as (\S+\.json)/) || [])[1];
  assert.ok(name, result);
  const file = path.join(ROOT, "data", "tests", name);
  const record = JSON.parse(fs.readFileSync(file, "utf8"));
  fs.rmSync(file);
  assert.equal(record.testId, "uitest");
  assert.ok(record.summary.pointer.messages > 100, JSON.stringify(record.summary.pointer));
  assert.ok(record.targets.length >= 1);
  assert.ok("system_metrics" in record && "config_snapshot" in record && Array.isArray(record.stroke_log));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the Main pages and the test page have no serious or critical accessibility violation", async (t) => {
  if (!server) return t.skip(`the Main feature set does not start here: ${unavailable}`);
  const found = [];
  for (const viewport of [{ width: 1280, height: 720 }, { width: 390, height: 844 }]) {
    const page = await watchedPage(browser, viewport);
    for (const id of ["tests", "recording"]) {
      await page.goto(`${BASE}/ui/kiosk.html#/${id}`);
      await page.waitForSelector(`#nav a[data-page="${id}"][aria-current="page"]`, { state: "attached" });
      await page.waitForTimeout(1200);
      for (const v of await seriousViolations(page)) found.push(`${id} ${viewport.width}: ${v}`);
    }
    await page.goto(`${BASE}/edge/test.html?content_url=${encodeURIComponent(sample)}`);
    await page.waitForSelector("#start");
    for (const v of await seriousViolations(page)) found.push(`test page ${viewport.width}: ${v}`);
    await page.context().close();
  }
  assert.deepEqual(found, []);
});
