// What the operator reads: a failing route's own reason on the page, gone
// once the cause is fixed; how long a refused sign-in must wait; a new access
// code only after asking; and on a phone, card headings and top bar that
// keep their room.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { BASE, ROOT, Server, api, keepSettings, launchBrowser, watchedPage } from "./harness.mjs";

const KIOSK_PAGES = ["status", "camera", "control", "content", "themes", "output", "network"];
const THEMES = path.join(ROOT, "data", "themes");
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

test("a route's failure shows its reason, and the error goes once the cause is fixed", async () => {
  const kept = `${THEMES}.kept-by-operator-view-test`;
  fs.rmSync(kept, { recursive: true, force: true });
  fs.renameSync(THEMES, kept);
  try {
    const page = await watchedPage(browser);
    await page.goto(`${BASE}/ui/kiosk.html#/themes`);
    const error = page.locator("#content .notice.bad:visible");
    await error.waitFor();
    assert.match(await error.textContent(), /^Themes folder missing: .*data\/themes\./);
    // The operator restores the folders, then refreshes the page's list.
    await page.goto(`${BASE}/ui/kiosk.html#/content`);
    await page.getByRole("button", { name: "Restore missing folders" }).click();
    await page.waitForFunction(() => /Restored \d+ item/.test(document.getElementById("content").textContent));
    await page.goto(`${BASE}/ui/kiosk.html#/themes`);
    await page.waitForSelector("[data-theme=default]");
    assert.deepEqual(await page.locator("#content .notice.bad:visible").allTextContents(), []);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  } finally {
    fs.rmSync(THEMES, { recursive: true, force: true });
    fs.renameSync(kept, THEMES);
  }
});

test("a refused sign-in says how long to wait, and lets the caller try again after it", async () => {
  const page = await watchedPage(browser);
  await page.route("**/api/auth/status", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify({ authenticated: false, is_local: false, remote_enabled: true }) }));
  await page.route("**/api/auth/login", (r) => r.fulfill({ status: 429, contentType: "application/json", headers: { "Retry-After": "2" }, body: JSON.stringify({ success: false, error: "Too many attempts. Wait a moment.", retry_after: 2 }) }));
  await page.goto(`${BASE}/ui/login.html`);
  await page.fill("#code", "WRONG");
  await page.click("#submit");
  await page.waitForSelector("#error:not([hidden])");
  assert.match(await page.textContent("#error"), /^Too many attempts\. Try again in 2 s\.$/);
  assert.equal(await page.isDisabled("#submit"), true);
  await page.waitForFunction(() => /You can try again now/.test(document.getElementById("error").textContent), null, { timeout: 5000 });
  assert.equal(await page.isDisabled("#submit"), false);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("New code asks before it signs everybody out", async () => {
  await api("/api/auth/remote_toggle", { method: "POST", body: { enabled: true } });
  const page = await watchedPage(browser);
  await page.goto(`${BASE}/ui/kiosk.html#/network`);
  const code = page.locator("[data-testid=access-code]");
  await code.waitFor();
  const before = await code.textContent();
  await page.getByRole("button", { name: "New code" }).click();
  const dialog = page.getByRole("dialog", { name: "Make a new access code?" });
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await page.waitForTimeout(300);
  assert.equal((await api("/api/auth/status")).json.access_code, before, "Cancel keeps the code");
  await page.getByRole("button", { name: "New code" }).click();
  await dialog.getByRole("button", { name: "Make a new code" }).click();
  await page.waitForFunction((old) => document.querySelector("[data-testid=access-code]")?.textContent !== old, before);
  assert.notEqual((await api("/api/auth/status")).json.access_code, before);
  await api("/api/auth/remote_toggle", { method: "POST", body: { enabled: false } });
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("on a phone, card headings keep their width beside their pills and the top bar keeps two rows", async () => {
  const page = await watchedPage(browser, { width: 390, height: 844 }, { isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  for (const id of KIOSK_PAGES) {
    await page.goto(`${BASE}/ui/kiosk.html#/${id}`);
    await page.waitForSelector("#content .card");
    await page.waitForTimeout(1200);
    const bad = await page.evaluate(() => {
      const out = [];
      const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      for (const head of document.querySelectorAll("#content .card-head")) {
        const title = head.firstElementChild;
        const sub = title.querySelector(".sub");
        // A description squeezed beside the actions wraps a word or two a line.
        if (sub) {
          const lines = Math.round(sub.getBoundingClientRect().height / parseFloat(getComputedStyle(sub).lineHeight));
          const words = sub.textContent.trim().split(/\s+/).length;
          if (lines > 1 && words / lines < 3) out.push(`description of ${lines} lines for ${words} words: ${sub.textContent.slice(0, 40)}`);
        }
        for (const el of head.querySelectorAll(":scope > .row > *")) {
          if (overlap(el.getBoundingClientRect(), title.querySelector("h2").getBoundingClientRect())) out.push(`heading under ${el.textContent.trim()}`);
        }
      }
      const bar = document.querySelector(".topbar");
      const top = (sel) => document.querySelector(sel).getBoundingClientRect().top;
      if (Math.abs(top("#menu-btn") - top("#actions")) > 8 || Math.abs(top("#page-title") - top("#menu-btn")) > 12) out.push("the menu, title and actions are not on one row");
      const chips = [...document.querySelectorAll("#chips .pill")].map((c) => Math.round(c.getBoundingClientRect().top));
      if (new Set(chips).size > 1) out.push("the state chips wrap");
      if (bar.getBoundingClientRect().height > 120) out.push(`top bar ${bar.getBoundingClientRect().height}px high`);
      return out;
    });
    assert.deepEqual(bad, [], id);
  }
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
