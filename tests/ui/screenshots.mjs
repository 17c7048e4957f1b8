// Takes the screenshots in docs/screenshots/: every Kiosk Manager page, the
// login page, the public page over the sample content page with the live
// cursor, and the test page, at 1280x720, and every Kiosk Manager page and
// the login page on a phone (390x844, phone-<page>.png), from the real
// program with the recorded pointing hand as its camera; and Status with a
// camera that delivers nothing.
//
//   node tests/ui/screenshots.mjs
//
// The Main feature set's pages (Test runs, Recording Studio, the test page)
// are taken when the program starts with QUILLMOTE_MAIN=1.

import fs from "node:fs";
import path from "node:path";

import { BASE, ROOT, Server, api, installSampleContent, keepSettings, launchBrowser } from "./harness.mjs";

// The console's pages are taken with a person at kiosk distance as the
// camera; the public page with the pointing hand that drives the cursor.
const PERSON_VIDEO = { file: "person_raises_hand_thumbs_up_720p.mp4", width: 1280, height: 720, fps: 25 };

const OUT = path.join(ROOT, "docs", "screenshots");
const VIEW = { width: 1280, height: 720 };
const PAGES = [
  ["status", "kiosk-status"],
  ["camera", "kiosk-camera-setup"],
  ["control", "kiosk-control"],
  ["content", "kiosk-content"],
  ["themes", "kiosk-themes"],
  ["output", "kiosk-output"],
  ["network", "kiosk-network"],
];
const MAIN_PAGES = [
  ["tests", "kiosk-test-runs"],
  ["recording", "kiosk-recording-studio"],
];

fs.mkdirSync(OUT, { recursive: true });
const restore = keepSettings();
const sample = installSampleContent();
const taken = [];

async function shoot(page, name) {
  const file = path.join(OUT, `${name}.png`);
  await page.screenshot({ path: file });
  taken.push(path.relative(ROOT, file));
}

async function kioskPages(browser, list) {
  const page = await browser.newPage({ viewport: VIEW });
  await page.goto(`${BASE}/ui/kiosk.html#/status`);
  await page.waitForTimeout(2500);
  for (const [id, name] of list) {
    // Show the Network page as it is while remote access is on.
    if (id === "network") await api("/api/auth/remote_toggle", { method: "POST", body: { enabled: true } });
    await page.goto(`${BASE}/ui/kiosk.html#/${id}`);
    // Let the live values arrive: rates need a few seconds of messages.
    await page.waitForTimeout(id === "camera" ? 5000 : id === "status" ? 3500 : 1800);
    await shoot(page, name);
  }
  await page.close();
}

// The console as a phone on the kiosk's network sees it (remote access):
// each page, and the page list opened from the menu.
async function phone(browser) {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  for (const [id, name] of PAGES) {
    await page.goto(`${BASE}/ui/kiosk.html#/${id}`);
    await page.waitForTimeout(id === "camera" ? 4000 : 1800);
    await shoot(page, name.replace(/^kiosk-/, "phone-"));
  }
  await page.tap("#menu-btn");
  await page.waitForTimeout(400);
  await shoot(page, "phone-pages");
  await page.route("**/api/auth/status", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify({ authenticated: false, is_local: false, remote_enabled: true, access_code: null, lan_ip: null }) }));
  await page.goto(`${BASE}/ui/login.html`);
  await shoot(page, "phone-login");
  await context.close();
}

async function publicPage(browser) {
  const page = await browser.newPage({ viewport: VIEW });
  await page.goto(`${BASE}/edge/public.html?content_url=${encodeURIComponent(sample)}`);
  // The moment the recorded hand points and the cursor is engaged.
  await page.waitForFunction(() => document.getElementById("cursor").dataset.state === "engaged", null, { timeout: 60000, polling: 100 });
  await page.waitForTimeout(150);
  await shoot(page, "public-page-cursor");
  await page.goto(`${BASE}/edge/public.html?content_url=`);
  await page.waitForTimeout(800);
  await shoot(page, "public-page-no-content");
  await page.close();
}

let server = null;
const browser = await launchBrowser();
try {
  server = await new Server({ camera: PERSON_VIDEO, settings: { kiosk_content_url: sample, idle_timeout_seconds: 3600 } }).start();
  // The Camera Setup picture needs a detected camera.
  await api("/api/camera/detect");
  await kioskPages(browser, PAGES);
  await phone(browser);
  await server.stop();
  server = await new Server({ settings: { kiosk_content_url: sample, idle_timeout_seconds: 3600 } }).start();
  await publicPage(browser);
  {
    const page = await browser.newPage({ viewport: VIEW });
    await page.goto(`${BASE}/ui/login.html`);
    // On the device the login page forwards at once; show it as a remote
    // caller sees it by stopping that.
    await page.route("**/api/auth/status", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify({ authenticated: false, is_local: false, remote_enabled: true, access_code: null, lan_ip: null }) }));
    await page.goto(`${BASE}/ui/login.html`);
    await page.fill("#code", "K7M2");
    await shoot(page, "login");
    await page.close();
  }
  await server.stop();

  // A camera that delivers nothing (a 620x1080 clip where 1280x720 is set):
  // Status shows the fault with its reason.
  server = await new Server({ settings: { camera: { width: 1280, height: 720, fps: 30 } } }).start();
  {
    const page = await browser.newPage({ viewport: VIEW });
    await page.goto(`${BASE}/ui/kiosk.html#/status`);
    await page.waitForSelector("[data-testid=health-faults] .notice.bad", { timeout: 20000 });
    await shoot(page, "kiosk-status-no-frames");
    await page.close();
  }
  await server.stop();

  server = new Server({ settings: null, env: { QUILLMOTE_MAIN: "1" } });
  try {
    await server.start();
  } catch (err) {
    console.log(`Main feature set not available: ${String(err.message).split("\n")[0]}`);
    server = null;
  }
  if (server) {
    await kioskPages(browser, MAIN_PAGES);
    const page = await browser.newPage({ viewport: VIEW });
    await page.goto(`${BASE}/edge/test.html?content_url=${encodeURIComponent(sample)}`);
    await page.waitForTimeout(1500);
    await shoot(page, "test-page");
    await page.close();
  }
} finally {
  await browser.close();
  if (server) await server.stop();
  restore();
}
console.log(taken.join("\n"));
