// Themes: the theme packages of the customer's Themes folder, each shown
// with a preview of its colours and cursor; choosing one applies it to the
// Kiosk Manager and to every connected page at once.

import { get } from "../../lib/api.js";
import { fill, h } from "../../lib/dom.js";
import { applyTheme } from "../../lib/theme.js";
import { actionButton, cardWithActions, messageLine } from "../widgets.js";

function preview(tokens) {
  const ui = tokens.ui || {};
  const cur = tokens.cursor || {};
  const ty = tokens.typography || {};
  const rad = tokens.radius || {};
  const box = h(
    "div",
    {
      style: `background:${ui.bg};color:${ui.text};border:1px solid ${ui.line};border-radius:${rad.card_px ?? 10}px;padding:14px;display:grid;gap:10px;grid-template-columns:1fr auto;align-items:center;font-family:${ty.font_family || "inherit"}`,
    },
    h(
      "div",
      { style: `background:${ui.panel};border:1px solid ${ui.line};border-radius:${rad.card_px ?? 10}px;padding:10px 12px` },
      h("div", { style: `font-weight:${ty.font_weight_strong ?? 600}` }, "Welcome"),
      h("div", { style: `color:${ui.text_muted};font-size:12px` }, "Point to begin"),
      h("div", { style: "display:flex;gap:6px;margin-top:8px" },
        h("span", { style: `background:${ui.btn_primary_bg};color:#fff;border-radius:${rad.button_px ?? 7}px;padding:3px 10px;font-size:12px` }, "Start"),
        h("span", { style: `background:${ui.btn_bg};border:1px solid ${ui.line};border-radius:${rad.button_px ?? 7}px;padding:3px 10px;font-size:12px` }, "More")),
    ),
    h("div", { style: "position:relative;width:56px;height:56px" },
      h("span", { style: `position:absolute;inset:0;border-radius:50%;border:3px solid ${cur.engaged || cur.primary};box-shadow:0 0 14px ${cur.engaged || cur.primary}` }),
      h("span", { style: `position:absolute;left:22px;top:22px;width:12px;height:12px;border-radius:50%;background:${cur.primary}` })),
  );
  const swatches = h("div", { class: "swatches", "aria-hidden": "true" }, ["bg", "panel", "accent", "good", "warn", "bad"].map((k) => h("i", { style: `background:${ui[k]}`, title: k })));
  return { box, swatches };
}

export function mount(root, ctx) {
  const { kiosk } = ctx;
  const line = messageLine();
  const grid = h("div", { class: "grid" }, h("div", { class: "small muted" }, "Loading themes…"));
  const cards = new Map();

  const markCurrent = () => {
    const id = kiosk.get("visual_theme");
    for (const [tid, c] of cards) c.mark(tid === id);
  };

  const load = async () => {
    line.clear();
    let list;
    try {
      list = await get("/api/themes/list");
    } catch (err) {
      fill(grid);
      line.error(err);
      return;
    }
    cards.clear();
    if (!list.themes.length) {
      fill(grid, h("div", { class: "notice" }, "The Themes folder holds no theme package. Restore the customer folders on the Content page to bring back the shipped themes."));
      return;
    }
    const items = [];
    for (const t of list.themes) {
      const status = h("span", { class: "pill plain" });
      const cardLine = messageLine();
      const body = h("div", { class: "stack" }, h("div", { class: "small muted" }, "…"));
      const use = actionButton("Use this theme", async () => {
        const r = await kiosk.save({ kiosk_visual_theme: t.id });
        kiosk.merge({ visual_theme: t.id });
        if (r && r.theme) applyTheme(r.theme);
        markCurrent();
      }, { kind: "small primary", line: cardLine });
      const c = cardWithActions(t.name || t.id, t.error ? "This package cannot be used." : t.description, [status, use], body, cardLine);
      c.dataset.theme = t.id;
      cards.set(t.id, {
        mark(on) {
          status.hidden = !on;
          status.className = "pill good";
          status.textContent = "In use";
          use.hidden = on || !!t.error;
          c.style.borderColor = on ? "var(--accent)" : "";
        },
      });
      if (t.error) {
        fill(body, h("div", { class: "notice bad" }, t.error), h("div", { class: "small muted mono" }, t.id));
      } else {
        get(`/api/themes/${encodeURIComponent(t.id)}`)
          .then((pkg) => {
            const p = preview(pkg.tokens);
            const meta = [pkg.package.version ? `v${pkg.package.version}` : null, pkg.package.author || null, `${pkg.assets.fonts.length} font${pkg.assets.fonts.length === 1 ? "" : "s"}`].filter(Boolean).join(" · ");
            fill(body, p.box, h("div", { class: "row" }, p.swatches, h("span", { class: "spacer" }), h("span", { class: "small muted" }, meta)));
          })
          .catch((err) => fill(body, h("div", { class: "notice bad" }, err.message)));
      }
      items.push(c);
    }
    fill(grid, items);
    markCurrent();
  };
  kiosk.watch(markCurrent);

  fill(
    root,
    h("div", { class: "row", style: "margin-bottom:16px" },
      h("p", { class: "page-intro", style: "margin:0;flex:1" }, "A theme sets the colours, type and cursor of the public page and of this console. Theme packages live in the customer's Themes folder."),
      actionButton("Refresh", load, { kind: "small ghost", iconName: "refresh" })),
    line,
    grid,
  );
  load();
  return null;
}
