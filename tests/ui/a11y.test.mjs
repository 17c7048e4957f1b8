// Accessibility of every page, as axe-core (pinned in package-lock.json)
// finds it in the real browser: no serious or critical violation at
// 1280x720 and on a phone (390x844), and on a phone the closed page list
// takes no Tab stop. The Main feature set's pages: main_set.test.mjs.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { BASE, Server, installSampleContent, keepSettings, launchBrowser, seriousViolations as violations, watchedPage } from "./harness.mjs";

const KIOSK_PAGES = ["status", "camera", "control", "content", "themes", "output", "network"];
const SIZES = [
  { name: "desktop", viewport: { width: 1280, height: 720 }, options: {} },
  { name: "phone", viewport: { width: 390, height: 844 }, options: { isMobile: true, hasTouch: true, deviceScaleFactor: 2 } },
];

let server;
let browser;
let restore;
let sample;

before(async () => {
  restore = keepSettings();
  sample = installSampleContent();
  server = await new Server({ settings: { kiosk_content_url: sample } }).start();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (restore) restore();
});

for (const size of SIZES) {
  test(`no serious or critical violation on any page (${size.name})`, async () => {
    const page = await watchedPage(browser, size.viewport, size.options);
    const found = [];
    for (const id of KIOSK_PAGES) {
      await page.goto(`${BASE}/ui/kiosk.html#/${id}`);
      await page.waitForSelector(`#nav a[data-page="${id}"][aria-current="page"]`, { state: "attached" });
      await page.waitForTimeout(1500);
      for (const v of await violations(page)) found.push(`${id}: ${v}`);
    }
    // The login page as a remote caller sees it (on the device it forwards).
    await page.route("**/api/auth/status", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify({ authenticated: false, is_local: false, remote_enabled: true, access_code: null, lan_ip: null }) }));
    await page.goto(`${BASE}/ui/login.html`);
    await page.waitForSelector("#code");
    for (const v of await violations(page)) found.push(`login: ${v}`);
    await page.unroute("**/api/auth/status");
    await page.goto(`${BASE}/edge/public.html?content_url=${encodeURIComponent(sample)}`);
    await page.waitForSelector("#contentFrame:not([hidden])");
    for (const v of await violations(page)) found.push(`public: ${v}`);
    assert.deepEqual(found, []);
    await page.context().close();
  });
}

test("on a phone the closed page list takes no Tab stop", async () => {
  const page = await watchedPage(browser, { width: 390, height: 844 }, { isMobile: true, hasTouch: true });
  await page.goto(`${BASE}/ui/kiosk.html#/status`);
  await page.waitForSelector("#content .card");
  await page.keyboard.press("Tab");
  const first = await page.evaluate(() => ({ id: document.activeElement.id, inNav: !!document.activeElement.closest("#sidebar") }));
  assert.equal(first.inNav, false, `the first Tab stop is in the closed page list: ${JSON.stringify(first)}`);
  assert.equal(first.id, "menu-btn");
  // Opened, the list takes the focus; Escape closes it and gives it back.
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.activeElement && document.activeElement.closest("#sidebar"));
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === "menu-btn");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
