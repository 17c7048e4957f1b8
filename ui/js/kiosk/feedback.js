// The feedback survey: the reminder banner (shown when the server says it is
// due; "Later" snoozes it) and the dialog that sends a survey, a complaint or
// a support request to the support service through the server.

import { errorText, get, post } from "../lib/api.js";
import { fill, h, icon, toast } from "../lib/dom.js";
import { messageLine } from "./widgets.js";

export async function feedbackBanner(el) {
  let state;
  try {
    state = await get("/api/feedback/status");
  } catch {
    return;
  }
  if (!state.show_nag) return;
  const later = h("button", { type: "button", class: "small ghost" }, "Later");
  later.addEventListener("click", async () => {
    try {
      await post("/api/feedback/snooze");
      el.hidden = true;
    } catch (err) {
      toast(errorText(err), "bad");
    }
  });
  fill(
    el,
    icon("chat"),
    h("span", null, "How is Quillmote working at this kiosk? Two minutes of feedback helps us improve it."),
    h("span", { class: "spacer" }),
    h("button", { type: "button", class: "small primary", onclick: () => openFeedback(() => (el.hidden = true)) }, "Give feedback"),
    later,
  );
  el.hidden = false;
}

const QUESTIONS = [
  ["tracking", "Hand tracking"],
  ["clicking", "Clicking"],
  ["setup", "Setting it up"],
];

export function openFeedback(onSent) {
  const ratings = {};
  const line = messageLine();
  const kind = h(
    "select",
    { id: "fb-type" },
    h("option", { value: "feedback" }, "Feedback"),
    h("option", { value: "complaint" }, "Something is wrong"),
    h("option", { value: "support" }, "I need support"),
  );
  const text = h("textarea", { id: "fb-text", rows: 4, style: "width:100%", placeholder: "What works well, what does not, what would help?" });
  const rows = QUESTIONS.map(([key, label]) => {
    const buttons = [1, 2, 3, 4, 5].map((n) =>
      h("button", {
        type: "button",
        class: "secondary",
        "aria-pressed": "false",
        "aria-label": `${label}: ${n} of 5`,
        onclick: () => {
          ratings[key] = n;
          buttons.forEach((b, i) => b.setAttribute("aria-pressed", String(i < n)));
        },
      }, "★"),
    );
    return h("div", { class: "setting" }, h("div", { class: "label" }, h("b", null, label)), h("div", { class: "stars" }, buttons));
  });
  const send = h("button", { type: "submit", class: "primary" }, "Send");
  const dialog = h(
    "dialog",
    { "aria-labelledby": "fb-title" },
    h(
      "form",
      { method: "dialog", class: "stack" },
      h("h2", { id: "fb-title" }, "Feedback and support"),
      h("p", { class: "muted small", style: "margin:0" }, "Sent with this device's identifier and version to Quillmote support."),
      h("label", { for: "fb-type", class: "small muted" }, "Kind of message"),
      kind,
      h("div", null, rows),
      h("label", { for: "fb-text", class: "small muted" }, "Comments"),
      text,
      line,
      h("div", { class: "row" }, h("span", { class: "spacer" }), h("button", { type: "button", class: "ghost", onclick: () => dialog.close() }, "Cancel"), send),
    ),
  );
  dialog.querySelector("form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    send.disabled = true;
    line.clear();
    try {
      const comments = text.value.trim() ? { text: text.value.trim() } : {};
      await post("/api/feedback/submit", { type: kind.value, ratings, comments });
      dialog.close();
      toast("Thank you — your message went through.", "good");
      if (onSent) onSent();
    } catch (err) {
      line.error(err);
    } finally {
      send.disabled = false;
    }
  });
  dialog.addEventListener("close", () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
}
