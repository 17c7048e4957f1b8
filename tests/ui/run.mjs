// Runs the browser tests (every *.test.mjs here, one file at a time, since
// they share the checkout's data/ folder).
//
// What they need and is not there: on a developer's machine the run is
// skipped (exit 77, which CTest reports as skipped) with the command that
// installs it; where CI or QM_REQUIRE_BROWSER_TESTS=1 is set (scripts/test)
// the run fails instead, so a broken setup never passes as a skip.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");
const build = process.env.QM_BUILD_DIR || path.join(root, "build");
const required = Boolean(process.env.CI) || process.env.QM_REQUIRE_BROWSER_TESTS === "1";

const missing = [];
const npmStep = `bash ${path.join(root, "scripts", "setup.d", "30-ui.sh")}`;
const lock = JSON.parse(fs.readFileSync(path.join(here, "package-lock.json"), "utf8"));
for (const name of ["playwright-core", "axe-core"]) {
  const pinned = lock.packages?.[`node_modules/${name}`]?.version;
  const installedFile = path.join(here, "node_modules", name, "package.json");
  if (!fs.existsSync(installedFile)) {
    missing.push(`${name} is not installed in ${path.join(here, "node_modules")}. Run: ${npmStep}`);
  } else {
    const installed = JSON.parse(fs.readFileSync(installedFile, "utf8")).version;
    if (pinned && installed !== pinned) missing.push(`${name} ${installed} is installed but the lockfile pins ${pinned}. Run: ${npmStep}`);
  }
}
const chromium = process.env.QM_CHROMIUM || (process.env.PATH || "").split(path.delimiter).map((d) => path.join(d, "chromium")).find((p) => fs.existsSync(p));
if (!chromium) missing.push("chromium is not on PATH (nor named by QM_CHROMIUM). Run: sudo apt-get install chromium (or scripts/setup)");
const server = path.join(build, "quillmote_ui_server");
if (!fs.existsSync(server)) missing.push(`${server} is missing. Run: cmake --build ${build} --target quillmote_ui_server`);
// The shared folder as harness.mjs finds it (that module needs playwright-core).
const shared = process.env.QM_SHARED_DIR || [path.join(root, "..", "shared"), path.join(root, "..", "..", "shared")].find((p) => fs.existsSync(p)) || path.join(root, "..", "shared");
const videos = path.join(shared, "testdata", "videos");
if (!fs.existsSync(path.join(videos, "raised_hand_signs_pointing_up.mp4"))) missing.push(`the test videos are not in ${videos}. Point QM_SHARED_DIR (cmake -DQM_SHARED_DIR=...) at the shared folder`);

if (missing.length) {
  for (const m of missing) console.log(`browser tests ${required ? "cannot run" : "skipped"}: ${m}`);
  if (required) {
    console.log("browser tests are required here (CI or QM_REQUIRE_BROWSER_TESTS=1 is set): failing");
    process.exit(1);
  }
  console.log("Then run: ctest --test-dir " + build + " -R ui.browser");
  process.exit(77);
}

const files = fs.readdirSync(here).filter((f) => f.endsWith(".test.mjs")).sort();
const r = spawnSync(process.execPath, ["--test", "--test-concurrency=1", ...files], { cwd: here, stdio: "inherit" });
process.exit(r.status === null ? 1 : r.status);
