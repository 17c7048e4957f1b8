// Remote access end to end: the operator turns it on on the Network page
// (saved: read back through the route and after a restart), then a browser
// whose connections come from 127.0.0.2 (another device, as far as the gate
// can tell) is sent to the login page, refused with a wrong code and let in
// with the code the device shows.

import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { after, before, test } from "node:test";

import { BASE, PORT, Server, api, keepSettings, launchBrowser, watchedPage } from "./harness.mjs";

let server;
let browser;
let restore;
let proxy;
let remoteBase;

// A relay on 127.0.0.1 whose connections to the server leave from
// 127.0.0.2: the browser talks to the relay, the server sees a remote peer.
// The relay names the server's own address in Host, Origin and Referer, as
// a browser that opened the device's address would.
const SERVER = `127.0.0.1:${PORT}`;
function rewrite(headers, relayHost) {
  const out = { ...headers, host: SERVER };
  for (const k of ["origin", "referer"]) {
    if (out[k]) out[k] = out[k].replace(`http://${relayHost}`, `http://${SERVER}`);
  }
  return out;
}

function startRelay() {
  const agent = new http.Agent({ keepAlive: true, localAddress: "127.0.0.2" });
  const relay = http.createServer((req, res) => {
    const up = http.request({ host: "127.0.0.1", port: PORT, agent, method: req.method, path: req.url, headers: rewrite(req.headers, req.headers.host) }, (ur) => {
      res.writeHead(ur.statusCode, ur.statusMessage, ur.headers);
      ur.pipe(res);
    });
    up.on("error", () => res.destroy());
    req.pipe(up);
  });
  relay.on("upgrade", (req, socket, head) => {
    const up = net.connect({ host: "127.0.0.1", port: PORT, localAddress: "127.0.0.2" }, () => {
      const headers = rewrite(req.headers, req.headers.host);
      let text = `${req.method} ${req.url} HTTP/1.1\r\n`;
      for (const [k, v] of Object.entries(headers)) text += `${k}: ${v}\r\n`;
      up.write(`${text}\r\n`);
      if (head.length) up.write(head);
      up.pipe(socket);
      socket.pipe(up);
    });
    const end = () => {
      socket.destroy();
      up.destroy();
    };
    up.on("error", end);
    socket.on("error", end);
  });
  return new Promise((resolve) => relay.listen(0, "127.0.0.1", () => resolve(relay)));
}

before(async () => {
  restore = keepSettings();
  server = await new Server({ settings: { auth: { remote_enabled: false } } }).start();
  browser = await launchBrowser();
  proxy = await startRelay();
  remoteBase = `http://127.0.0.1:${proxy.address().port}`;
});

after(async () => {
  if (proxy) {
    proxy.closeAllConnections();
    proxy.close();
  }
  if (browser) await browser.close();
  if (server) await server.stop();
  if (restore) restore();
});

test("turning remote access on in the Network page is saved and survives a restart", async () => {
  const page = await watchedPage(browser);
  await page.goto(`${BASE}/ui/kiosk.html#/network`);
  const sw = await page.waitForSelector("#remote-switch");
  assert.equal(await sw.isChecked(), false);
  await sw.click();
  await page.waitForSelector('[data-testid="access-code"]');
  assert.match(await page.textContent("#content"), /Restart Quillmote to open the port for other devices on this network\./);
  const shown = (await page.textContent('[data-testid="access-code"]')).trim();

  const now = await api("/api/auth/status");
  assert.equal(now.json.remote_enabled, true);
  assert.equal(now.json.access_code, shown);

  await server.restart();
  assert.match(server.log, /Listening on 0\.0\.0\.0:\d+ \(Remote Access ON\)/);
  const later = await api("/api/auth/status");
  assert.equal(later.json.remote_enabled, true);
  // A new start brings a new code.
  await page.reload();
  await page.waitForSelector('[data-testid="access-code"]');
  assert.equal(await page.isChecked("#remote-switch"), true);
  assert.equal((await page.textContent('[data-testid="access-code"]')).trim(), later.json.access_code);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a remote browser is sent to the login page, refused with a wrong code and let in with the right one", async () => {
  const status = await api("/api/auth/status");
  assert.equal(status.json.remote_enabled, true, "the previous test turns remote access on");
  const page = await watchedPage(browser, { width: 390, height: 844 }, { isMobile: true });

  // Unknown to the gate: the console's address lands on the login page.
  const res = await page.goto(`${remoteBase}/kiosk`);
  assert.equal(new URL(page.url()).pathname, "/ui/login.html");
  assert.equal(res.status(), 200);
  const remoteStatus = await page.evaluate(() => fetch("/api/auth/status").then((r) => r.json()));
  assert.equal(remoteStatus.is_local, false);
  assert.equal(remoteStatus.access_code, null);

  await page.fill("#code", "WRONG999");
  await page.click("#submit");
  await page.waitForSelector("#error:not([hidden])");
  assert.equal((await page.textContent("#error")).trim(), "Invalid access code");
  assert.equal(new URL(page.url()).pathname, "/ui/login.html");

  // One admitted attempt per address every rate_limit_seconds (2 s).
  await page.waitForTimeout(2100);
  await page.fill("#code", ` ${status.json.access_code.toLowerCase()} `);
  await page.click("#submit");
  await page.waitForURL(/\/ui\/kiosk\.html/);
  await page.waitForSelector("#content > *");
  // Signed in remotely: the console works, but the code stays on the device.
  await page.goto(`${remoteBase}/ui/kiosk.html#/network`);
  await page.waitForFunction(() => document.getElementById("content").textContent.includes("connected from another device"));
  assert.deepEqual(page.problems, []);
  // The refused attempt is the one network refusal the page met.
  assert.ok(page.networkRefusals.some((l) => l.includes("403") && l.includes("/api/auth/login")), page.networkRefusals.join("\n"));
  await page.context().close();
});
