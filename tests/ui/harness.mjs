// The browser tests' fixture: the real Quillmote program on 127.0.0.1, on a
// free port of this test file's own (build/quillmote_ui_server is Quillmote
// with its port given), with a recorded video as its camera, Debian's chromium driven through
// playwright-core, and the operator settings file of the checkout put back
// as it was after each test file.

import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(HERE, "..", "..");
export const BUILD = process.env.QM_BUILD_DIR || path.join(ROOT, "build");

// A port nothing listens on now; the program keeps it across restarts, so
// an open page reloads at the same address.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}
export const PORT = await freePort();
export const BASE = `http://127.0.0.1:${PORT}`;
const SETTINGS = path.join(ROOT, "data", "config", "edge_settings.json");

export function sharedDir() {
  if (process.env.QM_SHARED_DIR) return process.env.QM_SHARED_DIR;
  for (const p of [path.join(ROOT, "..", "shared"), path.join(ROOT, "..", "..", "shared")]) {
    if (fs.existsSync(p)) return p;
  }
  return path.join(ROOT, "..", "shared");
}

export function video(name) {
  return path.join(sharedDir(), "testdata", "videos", name);
}

export function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch {
      // next folder
    }
  }
  return null;
}

// Whether something accepts connections on 127.0.0.1:port.
function portTaken(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The operator settings file is the checkout's own (data/ is the program's
// working data): a test file keeps a copy and puts it back at its end.
export function keepSettings() {
  const had = fs.existsSync(SETTINGS);
  const saved = had ? fs.readFileSync(SETTINGS) : null;
  return () => {
    if (had) fs.writeFileSync(SETTINGS, saved);
    else fs.rmSync(SETTINGS, { force: true });
  };
}

// The sample content page, served by the program's /data tree.
export function installSampleContent() {
  const dest = path.join(ROOT, "data", "ui-tests", "sample-content");
  fs.mkdirSync(dest, { recursive: true });
  fs.copyFileSync(path.join(HERE, "fixtures", "sample-content", "index.html"), path.join(dest, "index.html"));
  return "/data/ui-tests/sample-content/index.html";
}

// The camera the tests use: a person's raised hand pointing (and fisting)
// on a plain background, 620x1080 at 25 frames a second.
export const POINTING_VIDEO = { file: "raised_hand_signs_pointing_up.mp4", width: 620, height: 1080, fps: 25 };

function merge(base, patch) {
  for (const [k, v] of Object.entries(patch)) {
    if (v && typeof v === "object" && !Array.isArray(v) && base[k] && typeof base[k] === "object") merge(base[k], v);
    else base[k] = v;
  }
  return base;
}

// Writes the operator settings as the shipped defaults with `patch` laid
// over them, in the plain form the program reads beside its encrypted one.
export function writeSettings(patch = {}) {
  const shipped = JSON.parse(fs.readFileSync(path.join(ROOT, "edge", "config", "edge_settings.json"), "utf8"));
  fs.mkdirSync(path.dirname(SETTINGS), { recursive: true });
  fs.writeFileSync(SETTINGS, JSON.stringify(merge(shipped, patch), null, 2) + "\n");
}

export class Server {
  // `settings`: written over the shipped defaults before the first start
  // (null keeps the settings file as it is).
  constructor({ camera = POINTING_VIDEO, settings = {}, env = {} } = {}) {
    this.camera = typeof camera === "string" ? camera : video(camera.file);
    this.settings = settings;
    if (settings && typeof camera === "object") {
      this.settings = merge({ camera: { width: camera.width, height: camera.height, fps: camera.fps } }, settings);
    }
    this.env = env;
    this.proc = null;
    this.log = "";
  }

  async start() {
    if (this.settings) {
      writeSettings(this.settings);
      this.settings = null;
    }
    const bin = path.join(BUILD, "quillmote_ui_server");
    if (!fs.existsSync(bin)) throw new Error(`${bin} is missing: build the program first`);
    const deadline = Date.now() + 30000;
    while (await portTaken(PORT)) {
      if (Date.now() > deadline) throw new Error(`Port ${PORT} stays taken by another program; the browser tests need it free`);
      await sleep(500);
    }
    this.log = "";
    this.proc = spawn(bin, ["--port", String(PORT)], {
      cwd: ROOT,
      env: { ...process.env, QUILLMOTE_CAMERA_FILE: this.camera, ...this.env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    const keep = (b) => {
      this.log += b.toString();
      if (this.log.length > 400000) this.log = this.log.slice(-200000);
    };
    this.proc.stdout.on("data", keep);
    this.proc.stderr.on("data", keep);
    const exited = new Promise((resolve) => this.proc.once("exit", resolve));
    this.exited = exited;
    for (;;) {
      if (this.proc.exitCode !== null) throw new Error(`Quillmote ended at start-up:\n${this.log.slice(-4000)}`);
      try {
        const res = await fetch(`${BASE}/api/status`);
        if (res.ok) break;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline + 30000) throw new Error(`Quillmote did not answer within 60 s:\n${this.log.slice(-4000)}`);
      await sleep(150);
    }
    return this;
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill("SIGINT");
    const timer = setTimeout(() => this.proc && this.proc.exitCode === null && this.proc.kill("SIGKILL"), 15000);
    await this.exited;
    clearTimeout(timer);
    // The listener must be gone before the next start checks the port.
    for (let i = 0; i < 50 && (await portTaken(PORT)); i++) await sleep(100);
  }

  async restart() {
    await this.stop();
    return this.start();
  }
}

export async function api(pathname, { method = "GET", body } = {}) {
  const res = await fetch(BASE + pathname, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    json = null;
  }
  return { status: res.status, json, text };
}

// True when the route answers the placeholder of a group not built yet.
export async function notBuilt(pathname, opts) {
  return (await api(pathname, opts)).status === 501;
}

export async function launchBrowser() {
  const executablePath = process.env.QM_CHROMIUM || findOnPath("chromium");
  if (!executablePath) throw new Error("chromium is not on PATH (scripts/setup installs it)");
  const args = ["--autoplay-policy=no-user-gesture-required"];
  if (os.userInfo().uid === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath, headless: true, args });
}

// A page that records what its console and its scripts report. Network
// lines ("Failed to load resource: ...", a socket that cannot connect while
// the program restarts) are kept apart: the pages call routes that refuse on
// purpose (a group not built yet answers 501) and show that refusal, and
// reconnect their socket; a script error or an error logged by a page is a
// failure.
export async function watchedPage(browser, viewport = { width: 1280, height: 720 }, contextOptions = {}) {
  const context = await browser.newContext({ viewport, ...contextOptions });
  const page = await context.newPage();
  page.problems = [];
  page.networkRefusals = [];
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const text = m.text();
    if (text.startsWith("Failed to load resource") || /^WebSocket connection to .* failed/.test(text)) page.networkRefusals.push(`${text} ${m.location().url}`);
    else page.problems.push(`console: ${text}`);
  });
  page.on("pageerror", (e) => page.problems.push(`script error: ${e.message}`));
  return page;
}

// The serious and critical accessibility violations that axe-core (pinned in
// package-lock.json) finds on the page as it stands, one line each.
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
export async function seriousViolations(page) {
  await page.addScriptTag({ path: AXE });
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).map((n) => n.target.join(" ")).join(" | ")}`);
  });
}
