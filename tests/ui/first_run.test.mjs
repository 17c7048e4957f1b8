// The first minutes as a new user meets them: setup makes a face bundle the
// program loads from the repository alone (or fails and says why), the
// first start makes the missing customer folders so that every page opens
// without an error, and a camera that delivers nothing shows as a fault
// with what to do.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { BASE, POINTING_VIDEO, ROOT, Server, api, keepSettings, launchBrowser, watchedPage } from "./harness.mjs";

const KIOSK_PAGES = ["status", "camera", "control", "content", "themes", "output", "network"];
const PERSON_VIDEO = { file: "person_raises_hand_thumbs_up_720p.mp4", width: 1280, height: 720, fps: 25 };

const sha256 = (file) => crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");

// The sum scripts/models.sha256 lists for a path of the repository.
function listedSum(rel) {
  for (const line of fs.readFileSync(path.join(ROOT, "scripts", "models.sha256"), "utf8").split("\n")) {
    const [sum, file] = line.trim().split(/\s+/);
    if (file === rel) return sum;
  }
  return null;
}

test("setup makes the face bundle from the repository alone, and fails where it cannot", () => {
  // A checkout with nothing beside it: no shared folder at ../ or ../../.
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "qm-setup-"));
  const repo = path.join(root, "a", "b", "repo");
  try {
    fs.mkdirSync(path.join(repo, "scripts", "setup.d"), { recursive: true });
    fs.mkdirSync(path.join(repo, "models"), { recursive: true });
    fs.copyFileSync(path.join(ROOT, "scripts", "setup.d", "20-bundles.sh"), path.join(repo, "scripts", "setup.d", "20-bundles.sh"));
    fs.copyFileSync(path.join(ROOT, "scripts", "models.sha256"), path.join(repo, "scripts", "models.sha256"));
    fs.cpSync(path.join(ROOT, "models-shipped"), path.join(repo, "models-shipped"), { recursive: true });
    fs.symlinkSync(path.join(ROOT, "models", "tflite"), path.join(repo, "models", "tflite"));
    const run = () => spawnSync("bash", [path.join(repo, "scripts", "setup.d", "20-bundles.sh")], { encoding: "utf8", env: { ...process.env, QM_SHARED_DIR: "" } });

    let r = run();
    assert.equal(r.status, 0, r.stderr);
    const bundle = path.join(repo, "models", "face_landmarker.task");
    const want = listedSum("models-shipped/face_landmarker.task");
    assert.ok(want, "scripts/models.sha256 lists the shipped face bundle");
    assert.equal(sha256(bundle), want, "the face bundle is the shipped one, blendshape model included");

    fs.rmSync(bundle);
    fs.rmSync(path.join(repo, "models-shipped", "face_landmarker.task"));
    r = run();
    assert.notEqual(r.status, 0, "setup must fail without a face bundle the program loads");
    assert.match(r.stderr, /models-shipped\/face_landmarker\.task is missing/);
    assert.equal(fs.existsSync(bundle), false, "no bundle the program would refuse is left behind");
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});

// The customer folders of a checkout (Part of the program's working data),
// put aside for a first run and back afterwards.
const FOLDERS = [path.join(ROOT, "data", "themes"), path.join(ROOT, "data", "intro"), path.join(ROOT, "content", "pages")];
const aside = (p) => `${p}.kept-by-first-run-test`;

describe("a first run", () => {
  let server;
  let browser;
  let restore;

  before(async () => {
    restore = keepSettings();
    for (const p of FOLDERS) {
      fs.rmSync(aside(p), { recursive: true, force: true });
      if (fs.existsSync(p)) fs.renameSync(p, aside(p));
    }
    // No operator settings yet: the program makes them from the shipped ones.
    fs.rmSync(path.join(ROOT, "data", "config", "edge_settings.json"), { force: true });
    server = await new Server({ camera: PERSON_VIDEO, settings: null }).start();
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    for (const p of FOLDERS) {
      fs.rmSync(p, { recursive: true, force: true });
      if (fs.existsSync(aside(p))) fs.renameSync(aside(p), p);
    }
    if (restore) restore();
  });

  test("the routes of the pages answer, and the start says what it made", async () => {
    for (const route of ["/api/themes/list", "/api/kiosk/content", "/api/intro/videos"]) {
      const r = await api(route);
      assert.equal(r.status, 200, `${route}: ${r.text}`);
    }
    const themes = (await api("/api/themes/list")).json;
    assert.ok(themes.themes.some((t) => t.id === "default" && !t.error), JSON.stringify(themes));
    const version = await api("/api/version");
    assert.equal(version.status, 200, version.text);
    assert.ok(version.json.version);
    // Where the identifier cannot be read, the answer says why.
    if (version.json.device_id === null) assert.ok(version.json.device_id_error);
    assert.match(server.log, /Made the missing customer folders from .*defaults/);
  });

  test("no page shows an error", async () => {
    for (const viewport of [{ width: 1280, height: 720 }, { width: 390, height: 844 }]) {
      const page = await watchedPage(browser, viewport);
      for (const id of KIOSK_PAGES) {
        await page.goto(`${BASE}/ui/kiosk.html#/${id}`);
        await page.waitForSelector(`#nav a[data-page="${id}"][aria-current="page"]`, { state: "attached" });
        await page.waitForTimeout(1500);
        const shown = await page.evaluate(() =>
          [...document.querySelectorAll(".notice.bad, .toast.bad, .setting.error .err")]
            .filter((el) => el.offsetParent !== null || el.getClientRects().length)
            .map((el) => el.textContent.trim()),
        );
        assert.deepEqual(shown, [], `${id} at ${viewport.width}x${viewport.height}`);
      }
      assert.deepEqual(page.problems, []);
      await page.context().close();
    }
  });
});

describe("a camera that delivers nothing", () => {
  let server;
  let browser;
  let restore;

  before(async () => {
    restore = keepSettings();
    // The recorded camera is 620x1080; the settings ask for 1280x720.
    server = await new Server({ camera: POINTING_VIDEO, settings: { camera: { width: 1280, height: 720, fps: 30 } } }).start();
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (restore) restore();
  });

  test("shows as a fault with its reason on Status, and Camera Setup says what to do", async () => {
    const status = (await api("/api/camera/status")).json;
    assert.deepEqual([status.width, status.height], [1280, 720]);
    const page = await watchedPage(browser);
    await page.goto(`${BASE}/ui/kiosk.html#/status`);
    const capture = page.locator("table.data tr", { hasText: "Camera capture" }).locator(".pill");
    await page.waitForFunction(() => document.querySelector("[data-testid=health-faults] .notice.bad"), null, { timeout: 15000 });
    assert.equal(await capture.textContent(), "No frames");
    assert.match(await capture.getAttribute("class"), /\bbad\b/);
    const reason = await page.textContent("[data-testid=health-faults]");
    assert.match(reason, /Camera capture: /);
    assert.match(reason, /Camera Setup/);
    const told = (await api("/api/health")).json.pipeline.threads.capture.fault;
    assert.match(told, /Camera negotiated 620x1080 but config expects 1280x720/);
    assert.ok(reason.includes(told), `the page shows the capture loop's reason: ${told}`);

    await page.goto(`${BASE}/ui/kiosk.html#/camera`);
    await page.waitForFunction(() => /choose one of the modes it really gives/.test(document.getElementById("content").textContent), null, { timeout: 15000 });
    const advice = await page.locator(".step .notice", { hasText: "choose one of the modes" }).locator("b").textContent();
    assert.match(advice, /^The camera gives no pictures in the configured mode \(1280×720 at 30 fps\)\.$/);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
