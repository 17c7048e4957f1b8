// Applies a theme package's tokens to a page as CSS custom properties:
// token `key` of block `block` becomes --t-<block>-<key> (underscores as
// hyphens). Sizes named *_px get "px" and durations *_ms get "ms"; every
// other value is used as written. The stylesheets fall back to the built-in
// look for any token that is absent. Fonts of the package are loaded from
// their asset URLs.

import { get } from "./api.js";

const applied = new Set();

function cssValue(key, value) {
  if (typeof value === "number") {
    if (key.endsWith("_px")) return `${value}px`;
    if (key.endsWith("_ms")) return `${value}ms`;
  }
  return String(value);
}

export function applyTokens(tokens, root = document.documentElement) {
  for (const name of applied) root.style.removeProperty(name);
  applied.clear();
  if (!tokens || typeof tokens !== "object") return;
  for (const [block, values] of Object.entries(tokens)) {
    if (!values || typeof values !== "object") continue;
    for (const [key, value] of Object.entries(values)) {
      if (value === null || typeof value === "object") continue;
      const name = `--t-${block}-${key}`.replace(/_/g, "-");
      root.style.setProperty(name, cssValue(key, value));
      applied.add(name);
    }
  }
}

function loadFonts(assets) {
  const fonts = assets && Array.isArray(assets.fonts) ? assets.fonts : [];
  for (const f of fonts) {
    if (!f || typeof f.url !== "string" || typeof f.family !== "string") continue;
    const desc = {};
    if (f.weight !== undefined) desc.weight = String(f.weight);
    if (f.style !== undefined) desc.style = String(f.style);
    const face = new FontFace(f.family, `url("${f.url}")`, desc);
    face.load().then((loaded) => document.fonts.add(loaded), () => {});
  }
}

// `theme` is the payload of "theme_changed" or the theme route's answer:
// {tokens, assets, ...}. Returns the tokens applied.
// Native controls (scroll bars, select lists) follow the theme's background.
function colourScheme(tokens) {
  const bg = tokens && tokens.ui && typeof tokens.ui.bg === "string" ? tokens.ui.bg.trim() : "";
  const m = /^#([0-9a-f]{6})$/i.exec(bg);
  if (!m) return "";
  const n = parseInt(m[1], 16);
  const lum = 0.2126 * ((n >> 16) & 255) + 0.7152 * ((n >> 8) & 255) + 0.0722 * (n & 255);
  return lum > 140 ? "light" : "dark";
}

export function applyTheme(theme) {
  if (!theme) return null;
  applyTokens(theme.tokens);
  document.documentElement.style.colorScheme = colourScheme(theme.tokens);
  loadFonts(theme.assets);
  return theme.tokens || null;
}

// Loads the package `id` and applies it; the returned promise rejects with
// the route's refusal (unknown or invalid package, or no theme routes).
export async function loadTheme(id) {
  if (!id) return null;
  const pkg = await get(`/api/themes/${encodeURIComponent(id)}`);
  applyTheme(pkg);
  return pkg;
}
