// Every page loads in the real browser against the real server without a
// script error: each Kiosk Manager page at 1280x720, the console on a phone
// (no sideways scrolling, the pages reachable through the drawer), keyboard
// navigation, the login page, the public page and the test page.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { BASE, Server, installSampleContent, keepSettings, launchBrowser, watchedPage } from "./harness.mjs";

const KIOSK_PAGES = ["status", "camera", "control", "content", "themes", "output", "network"];
let server;
let browser;
let restore;
let sample;

before(async () => {
  restore = keepSettings();
  sample = installSampleContent();
  server = await new Server().start();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (restore) restore();
});

test("each Kiosk Manager page loads without script errors and shows its cards", async () => {
  const page = await watchedPage(browser);
  await page.goto(`${BASE}/kiosk`);
  assert.equal(new URL(page.url()).pathname, "/ui/kiosk.html");
  for (const id of KIOSK_PAGES) {
    await page.goto(`${BASE}/ui/kiosk.html#/${id}`);
    await page.waitForSelector(`#nav a[data-page="${id}"][aria-current="page"]`);
    await page.waitForSelector("#content > :not([hidden])");
    // Let the page's first calls come back and render.
    await page.waitForTimeout(700);
    const title = await page.textContent("#page-title");
    assert.ok(title.length > 0, id);
  }
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the console works on a phone-sized screen", async () => {
  const page = await watchedPage(browser, { width: 390, height: 844 }, { isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  for (const id of KIOSK_PAGES) {
    await page.goto(`${BASE}/ui/kiosk.html#/${id}`);
    await page.waitForSelector("#content > :not([hidden])");
    await page.waitForTimeout(300);
    const overflow = await page.evaluate(() => {
      const box = document.getElementById("content");
      return { page: document.documentElement.scrollWidth - innerWidth, content: box.scrollWidth - box.clientWidth };
    });
    assert.ok(overflow.page <= 0 && overflow.content <= 1, `${id} scrolls sideways: ${JSON.stringify(overflow)}`);
  }
  // The pages are in a drawer behind the menu button.
  assert.equal(await page.isVisible("#menu-btn"), true);
  await page.tap("#menu-btn");
  await page.waitForTimeout(300);
  await page.tap('#nav a[data-page="control"]');
  await page.waitForSelector('#nav a[data-page="control"][aria-current="page"]');
  assert.equal(await page.getAttribute("#menu-btn", "aria-expanded"), "false");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the pages and their controls are reachable from the keyboard", async () => {
  const page = await watchedPage(browser);
  await page.goto(`${BASE}/ui/kiosk.html#/status`);
  await page.waitForSelector("#content .card");
  // Tab from the top reaches the page list; Enter on a page link opens it.
  let reached = null;
  for (let i = 0; i < 12 && !reached; i++) {
    await page.keyboard.press("Tab");
    reached = await page.evaluate(() => {
      const a = document.activeElement;
      return a && a.matches("#nav a[data-page='camera']") ? a.dataset.page : null;
    });
  }
  assert.equal(reached, "camera");
  await page.keyboard.press("Enter");
  await page.waitForSelector('#nav a[data-page="camera"][aria-current="page"]');
  // The Control page's switches are focusable checkboxes toggled by Space.
  await page.goto(`${BASE}/ui/kiosk.html#/control`);
  await page.waitForSelector("input.switch");
  const focusable = await page.evaluate(() => [...document.querySelectorAll("#content input, #content select, #content button")].every((el) => el.tabIndex >= 0));
  assert.equal(focusable, true);
  const outline = await page.evaluate(() => {
    const b = document.querySelector("#content button");
    b.focus({ focusVisible: true });
    return getComputedStyle(b, ":focus-visible").outlineStyle;
  });
  assert.notEqual(outline, "none");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the login, public and test pages load without script errors", async () => {
  const page = await watchedPage(browser);
  await page.goto(`${BASE}/ui/login.html`);
  // On the device itself the login page sends the caller on to the console.
  await page.waitForURL(/\/ui\/kiosk\.html/);

  await page.goto(`${BASE}/`);
  assert.equal(new URL(page.url()).pathname, "/edge/public.html");
  await page.waitForTimeout(500);
  await page.goto(`${BASE}/edge/public.html?content_url=${encodeURIComponent(sample)}`);
  const frame = await page.waitForSelector("#contentFrame:not([hidden])");
  const content = await frame.contentFrame();
  await content.waitForSelector("h1");
  assert.equal(await content.textContent("h1"), "Harbour Museum");

  await page.goto(`${BASE}/edge/public.html?content_url=`);
  await page.waitForSelector("#empty:not([hidden])");
  assert.deepEqual(page.problems, []);

  const testPage = await fetch(`${BASE}/edge/test.html`);
  if (testPage.status === 404) {
    // The test page exists only in the Main feature set (its own test file).
    await page.context().close();
    return;
  }
  await page.goto(`${BASE}/edge/test.html?content_url=${encodeURIComponent(sample)}`);
  await page.waitForSelector("#start");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the Status page's live view closes its stream while the window is hidden", async () => {
  const page = await watchedPage(browser);
  await page.goto(`${BASE}/ui/kiosk.html#/status`);
  const live = page.locator('img[alt="Live camera view"]');
  await page.waitForFunction(() => document.querySelector('img[alt="Live camera view"]')?.naturalWidth > 0);
  const setVisibility = (state) =>
    page.evaluate((s) => {
      Object.defineProperty(document, "visibilityState", { value: s, configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    }, state);
  const closedStreams = () => server.log.split("\n").filter((l) => l.includes('"GET /api/camera/mjpeg ')).length;
  const before = closedStreams();
  await setVisibility("hidden");
  assert.equal(await live.count(), 0);
  await page.getByText("Paused while this window is hidden.").waitFor();
  // The server ends the stream's response once the page lets it go.
  const deadline = Date.now() + 5000;
  while (closedStreams() === before && Date.now() < deadline) await page.waitForTimeout(100);
  assert.equal(closedStreams(), before + 1);
  await setVisibility("visible");
  await page.waitForFunction(() => document.querySelector('img[alt="Live camera view"]')?.naturalWidth > 0);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
