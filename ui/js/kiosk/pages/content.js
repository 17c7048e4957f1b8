// Content: what the public page shows (a content page of the customer's
// Content folder or any address), the page's presets, start-up and the
// attract loop, the public page's sound, and the customer folders.

import { get, post } from "../../lib/api.js";
import { fill, h, icon } from "../../lib/dom.js";
import { actionButton, card, cardWithActions, messageLine, numberSetting, rangeSetting, selectSetting, switchSetting } from "../widgets.js";

// "/user/Content/My%20Page/index.html" -> "My Page"
function pageName(url) {
  const m = /^\/user\/Content\/([^/]+)\/index\.html$/.exec(url || "");
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return null;
  }
}

export function mount(root, ctx) {
  const { kiosk } = ctx;

  // --- the content page ---
  const current = h("div", { class: "list-item" });
  const showCurrent = () => {
    const url = kiosk.get("content_url");
    const name = pageName(url);
    fill(
      current,
      icon("content"),
      h("div", { class: "grow" }, h("b", null, url === undefined ? "…" : name || (url ? "Web address" : "Nothing chosen yet")), h("span", { class: "mono" }, url || "The public page shows a notice until a content page is chosen.")),
    );
  };
  kiosk.watch(showCurrent);
  showCurrent();

  const listLine = messageLine();
  const list = h("div", { class: "list" }, h("div", { class: "small muted" }, "Loading the content pages…"));
  const folderNote = h("div", { class: "small muted" });
  const choose = async (url) => {
    listLine.clear();
    await kiosk.save({ content_url: url });
    renderPages();
    loadPresets();
  };
  let pages = [];
  const renderPages = () => {
    const url = kiosk.get("content_url");
    if (!pages.length) {
      fill(list, h("div", { class: "small muted" }, "The Content folder holds no page (a folder with an index.html)."));
      return;
    }
    fill(list, pages.map((p) => {
      const selected = p.url === url;
      return h(
        "div",
        { class: `list-item${selected ? " selected" : ""}` },
        h("div", { class: "grow" }, h("b", null, p.name), h("span", { class: "mono" }, p.url)),
        selected ? h("span", { class: "pill good" }, "Showing") : actionButton("Show this", () => choose(p.url), { kind: "small secondary", line: listLine }),
      );
    }));
  };
  const loadPages = async () => {
    try {
      const r = await get("/api/kiosk/content");
      listLine.clearError();
      pages = r.pages;
      folderNote.textContent = `From ${r.folder}`;
      renderPages();
    } catch (err) {
      fill(list);
      listLine.error(err);
    }
  };
  kiosk.watch(() => pages.length && renderPages());

  const address = h("input", { type: "url", id: "content-address", placeholder: "https://example.org/ or /user/Content/…/index.html", style: "flex:1;min-width:12em" });
  const addressLine = messageLine();
  const useAddress = actionButton("Use address", async () => {
    await choose(address.value.trim());
    addressLine.show("Saved. The show uses it from its next launch.", "good");
  }, { kind: "secondary", line: addressLine });

  const contentCard = cardWithActions(
    "Content page",
    "The page visitors see and control. It opens inside the public page, which draws the cursor over it.",
    actionButton("Refresh", loadPages, { kind: "small ghost", iconName: "refresh" }),
    current,
    h("div", { style: "height:14px" }),
    h("div", { class: "small muted", style: "margin-bottom:6px" }, "Content pages"),
    list,
    folderNote,
    listLine,
    h("div", { style: "height:14px" }),
    h("label", { for: "content-address", class: "small muted" }, "Or any address"),
    h("div", { class: "row", style: "margin-top:6px" }, address, useAddress),
    addressLine,
  );

  // --- presets of the chosen page ---
  const presetBox = h("div", { class: "stack" });
  const presetLine = messageLine();
  const loadPresets = async () => {
    presetLine.clear();
    const name = pageName(kiosk.get("content_url"));
    if (!name) {
      fill(presetBox, h("div", { class: "small muted" }, "Presets belong to a content page of the Content folder; choose one above."));
      return;
    }
    try {
      const r = await get(`/api/kiosk/content-presets?page=${encodeURIComponent(name)}`);
      const row = (n, kind) =>
        h(
          "div",
          { class: "list-item" },
          h("div", { class: "grow" }, h("b", null, n), h("span", null, kind === "factory" ? "Shipped with the page" : "Saved by an operator")),
          kind === "operator"
            ? actionButton("Delete", async () => {
                await post("/api/kiosk/content-presets", { page: name, name: n, delete: true });
                await loadPresets();
              }, { kind: "small danger", iconName: "trash", line: presetLine })
            : null,
        );
      const items = [...r.operator.map((n) => row(n, "operator")), ...r.factory.map((n) => row(n, "factory"))];
      fill(presetBox, h("div", { class: "small muted" }, `“${name}”: presets are saved and loaded from the page's own settings panel.`), items.length ? h("div", { class: "list" }, items) : h("div", { class: "small muted" }, "This page has no presets yet."));
    } catch (err) {
      fill(presetBox);
      presetLine.error(err);
    }
  };
  const presets = card("Presets", "Named sets of a content page's own settings.", presetBox, presetLine);

  // --- start-up and attract loop ---
  const introLine = messageLine();
  let videos = [];
  const introRow = selectSetting(kiosk, "intro_video_file", "Intro video", "The transparent video the attract loop plays while nobody is there.", () => [{ value: "", label: "None" }, ...videos.map((v) => ({ value: v, label: v }))]);
  const loadIntro = () =>
    get("/api/intro/videos")
      .then((r) => {
        introLine.clearError();
        videos = r.videos;
        introRow.rebuild();
      })
      .catch((err) => introLine.error(err));
  const startup = card(
    "Start-up and idle",
    "What the kiosk does when it starts and while nobody is in front of it.",
    selectSetting(kiosk, "startup_mode", "At start-up", "Takes effect at the next start of Quillmote.", [
      { value: "public", label: "Open the show" },
      { value: "kiosk", label: "Open only the Kiosk Manager" },
    ]),
    numberSetting(kiosk, "idle_timeout_seconds", "Idle after", "Seconds without a visitor before the attract loop starts.", { min: 0, step: 1, unit: "s" }),
    switchSetting(kiosk, "intro_animation_enabled", "Welcome animation", "A short greeting when a visitor steps up."),
    introRow,
    introLine,
  );

  // --- sound: its own route, broadcast to every page ---
  const audio = {
    get: (k) => kiosk.get(k),
    watch: (fn) => kiosk.watch(fn),
    save: async (patch) => {
      try {
        await post("/api/audio/settings", patch);
      } catch (err) {
        await kiosk.refresh().catch(() => {});
        throw err;
      }
      kiosk.merge(patch);
    },
  };
  const sound = card(
    "Sound",
    "The public page's own sounds (the welcome chime). They play on the computer's default output.",
    switchSetting(audio, "audio_enabled", "Sound", "Play the public page's sounds."),
    rangeSetting(audio, "audio_volume", "Volume", null, { min: 0, max: 1, step: 0.05, format: (v) => `${Math.round(v * 100)}%` }),
  );

  // --- customer folders ---
  const foldersBox = h("div", { class: "stack" });
  const foldersLine = messageLine();
  const LABELS = { content: "Content", themes: "Themes", intro: "Intro Videos" };
  const loadFolders = async () => {
    try {
      const r = await get("/api/kiosk/user-folder");
      foldersLine.clearError();
      const restore = actionButton("Restore missing folders", async () => {
        const c = await post("/api/kiosk/user-folder/create");
        foldersLine.show(c.created.length ? `Restored ${c.created.length} item${c.created.length === 1 ? "" : "s"} from the installation's defaults.` : "Nothing was missing.", "good");
        await loadFolders();
        loadPages();
        loadIntro();
      }, { kind: r.missing.length ? "primary" : "secondary", iconName: "folder", line: foldersLine });
      restore.disabled = !r.can_restore;
      fill(
        foldersBox,
        h("div", { class: "small muted mono" }, r.root),
        h("div", { class: "list" }, Object.entries(LABELS).map(([key, label]) =>
          h("div", { class: "list-item" }, icon("folder"), h("div", { class: "grow" }, h("b", null, label)),
            r.missing.includes(key) ? h("span", { class: "pill bad" }, "Missing") : h("span", { class: "pill good" }, "Present"),
            actionButton("Open", () => post(`/api/kiosk/open-folder/${key}`), { kind: "small ghost", line: foldersLine, title: `Open the ${label} folder in the file explorer` })))),
        h("div", { class: "row" }, restore, r.can_restore ? null : h("span", { class: "small muted" }, "The installation's defaults are missing.")),
      );
    } catch (err) {
      fill(foldersBox);
      foldersLine.error(err);
    }
  };
  const folders = card("Customer folders", "Where the content pages, themes and intro videos live. Missing folders are rebuilt from the installation's defaults; nothing present is overwritten.", foldersBox, foldersLine);

  fill(root, h("div", { class: "grid two" }, h("div", { class: "stack" }, contentCard, presets), h("div", { class: "stack" }, startup, sound, folders)));
  loadPages();
  loadPresets();
  loadFolders();
  loadIntro();
  if (!kiosk.loaded) kiosk.refresh().catch(() => {});
  return null;
}
