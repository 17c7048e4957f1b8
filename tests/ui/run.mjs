// Runs the browser tests (every *.test.mjs here, one file at a time, since
// they share the program's port 8080). Exits 77, which CTest reports as
// skipped, when what they need is not installed.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const skip = (why) => {
  console.log(`browser tests skipped: ${why}`);
  process.exit(77);
};
if (!fs.existsSync(path.join(here, "node_modules", "playwright-core"))) skip("playwright-core is not installed (scripts/setup runs npm ci in tests/ui)");
const onPath = (process.env.PATH || "").split(path.delimiter).some((d) => fs.existsSync(path.join(d, "chromium")));
if (!onPath && !process.env.QM_CHROMIUM) skip("chromium is not on PATH (scripts/setup installs it)");

const files = fs.readdirSync(here).filter((f) => f.endsWith(".test.mjs")).sort();
const r = spawnSync(process.execPath, ["--test", "--test-concurrency=1", ...files], { cwd: here, stdio: "inherit" });
process.exit(r.status === null ? 1 : r.status);
