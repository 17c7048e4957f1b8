// Network: remote access to this console from a phone or laptop on the same
// network (the switch, the access code and the address to open), and the
// device's own network connection with Wi-Fi where the device can manage it.

import { ApiError, errorText, get, post } from "../../lib/api.js";
import { fill, h, icon } from "../../lib/dom.js";
import { actionButton, cardWithActions, confirmAction, messageLine } from "../widgets.js";

export function mount(root) {
  // --- remote access ---
  const remoteBox = h("div", { class: "stack" }, h("div", { class: "small muted" }, "…"));
  const remoteLine = messageLine();
  const state = { auth: null, restart: "" };

  const renderRemote = () => {
    const a = state.auth;
    if (!a.is_local) {
      fill(remoteBox, h("div", { class: "notice" }, "You are connected from another device. The remote-access switch and the access code are shown only on the kiosk itself."));
      return;
    }
    const id = "remote-switch";
    const sw = h("input", { type: "checkbox", class: "switch", id, role: "switch", checked: !!a.remote_enabled });
    sw.addEventListener("change", async () => {
      remoteLine.clear();
      sw.disabled = true;
      try {
        const r = await post("/api/auth/remote_toggle", { enabled: sw.checked });
        state.restart = r.restart_required ? r.restart_message : "";
        await loadAuth();
      } catch (err) {
        sw.checked = !sw.checked;
        remoteLine.error(err);
      } finally {
        sw.disabled = false;
      }
    });
    const parts = [
      h("div", { class: "setting" },
        h("div", { class: "label" }, h("label", { for: id }, h("b", null, "Allow remote access")), h("span", null, "Other devices on this network may open the Kiosk Manager after typing the access code.")),
        h("div", { class: "control" }, sw)),
    ];
    if (state.restart) parts.push(h("div", { class: "notice warn" }, state.restart));
    if (a.remote_enabled) {
      const address = a.lan_ip ? `http://${a.lan_ip}:8080/kiosk` : null;
      parts.push(
        h("div", { class: "stack", style: "gap:6px" },
          h("div", { class: "small muted" }, "Access code"),
          h("div", { class: "row" }, h("span", { class: "code-box", "data-testid": "access-code" }, a.access_code),
            actionButton("New code", async () => {
              const sure = await confirmAction({
                title: "Make a new access code?",
                text: "Everybody signed in from another device is signed out at once and must type the new code.",
                confirm: "Make a new code",
              });
              if (!sure) return;
              await post("/api/auth/regenerate");
              await loadAuth();
              remoteLine.show("New code made: everybody was signed out.", "good");
            }, { kind: "secondary", iconName: "key", line: remoteLine, title: "Make a new code; everyone signed in must type it again" }))),
        h("div", { class: "stack", style: "gap:6px" },
          h("div", { class: "small muted" }, "On the other device, open"),
          address ? h("div", { class: "mono", style: "font-size:17px" }, address) : h("div", { class: "notice warn" }, "This device has no network address right now.")),
        h("p", { class: "small muted", style: "margin:0" }, "The code is new at every start of Quillmote and is never stored. Making a new code signs everybody out."),
      );
    }
    fill(remoteBox, parts);
  };

  const loadAuth = async () => {
    try {
      state.auth = await get("/api/auth/status");
      renderRemote();
    } catch (err) {
      fill(remoteBox);
      remoteLine.error(err);
    }
  };

  const remote = cardWithActions("Remote access", "Open this console from a phone or laptop on the same network.", [], remoteBox, remoteLine);

  // --- network and Wi-Fi ---
  const netBox = h("div", { class: "stack" }, h("div", { class: "small muted" }, "…"));
  const netLine = messageLine();
  const scanBox = h("div", { class: "list" });
  const loadNet = async () => {
    netLine.clear();
    let s;
    try {
      s = await get("/api/network/status");
    } catch (err) {
      const missing = err instanceof ApiError && err.status === 404;
      const lan = state.auth && state.auth.lan_ip;
      fill(
        netBox,
        lan ? h("dl", { class: "kv" }, h("dt", null, "Address"), h("dd", null, lan)) : null,
        h("div", { class: "notice" }, "WiFi management not available on this device."),
        h("div", { class: "small muted" }, missing ? "This build serves no network routes (GET /api/network/status answers 404)." : errorText(err)),
      );
      return;
    }
    const rows = [
      ["Connection", s.connected ? (s.connection_type === "wifi" ? "Wi-Fi" : s.connection_type === "ethernet" ? "Wired" : "Connected") : "Not connected"],
      ["Address", s.ip_address || "—"],
    ];
    if (s.available) rows.push(["Wi-Fi network", s.ssid ? `${s.ssid}${s.signal !== null ? ` · signal ${s.signal}%` : ""}` : "none"]);
    const parts = [h("dl", { class: "kv" }, rows.flatMap(([k, v]) => [h("dt", null, k), h("dd", null, v)]))];
    if (s.error) parts.push(h("div", { class: "notice bad" }, s.error));
    if (!s.available) {
      parts.push(h("div", { class: "notice" }, "WiFi management not available on this device."));
    } else {
      const radio = h("input", { type: "checkbox", class: "switch", id: "wifi-radio", role: "switch", checked: !!s.wifi_radio });
      radio.addEventListener("change", async () => {
        radio.disabled = true;
        try {
          await post("/api/network/wifi_radio", { enabled: radio.checked });
          await loadNet();
        } catch (err) {
          radio.checked = !radio.checked;
          netLine.error(err);
        } finally {
          radio.disabled = false;
        }
      });
      parts.push(
        h("div", { class: "setting" }, h("div", { class: "label" }, h("label", { for: "wifi-radio" }, h("b", null, "Wi-Fi radio")), h("span", null, "Wired connections are not affected.")), h("div", { class: "control" }, radio)),
        h("div", { class: "row" }, actionButton("Scan for networks", scan, { kind: "secondary", iconName: "network", line: netLine })),
        scanBox,
      );
    }
    fill(netBox, parts);
  };

  async function scan() {
    fill(scanBox, h("div", { class: "row small muted" }, h("span", { class: "spinner" }), "Scanning…"));
    const r = await post("/api/network/scan");
    if (r.error) netLine.show(r.error, "bad");
    if (!r.networks.length) {
      fill(scanBox, h("div", { class: "small muted" }, "No networks found."));
      return;
    }
    fill(scanBox, r.networks.map((n) => {
      const pass = h("input", { type: "password", placeholder: "Password", "aria-label": `Password for ${n.ssid}`, style: "width:11em", hidden: !n.security });
      const join = actionButton(n.connected ? "Connected" : "Connect", async () => {
        const res = await post("/api/network/connect", { ssid: n.ssid, password: pass.value });
        if (res.success) {
          netLine.show(`Connected to ${n.ssid}.`, "good");
          await loadNet();
        }
      }, { kind: "small secondary", line: netLine });
      join.disabled = n.connected;
      return h("div", { class: "list-item" }, icon("network"), h("div", { class: "grow" }, h("b", null, n.ssid), h("span", null, `${n.security || "open"} · signal ${n.signal}%`)), pass, join);
    }));
  }

  const net = cardWithActions("This device's network", "How the kiosk is connected.", actionButton("Refresh", loadNet, { kind: "small ghost", iconName: "refresh" }), netBox, netLine);

  fill(root, h("div", { class: "grid" }, remote, net));
  loadAuth().then(loadNet);
  return null;
}
