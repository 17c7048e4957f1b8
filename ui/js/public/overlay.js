// The touchless cursor layer shared by the public page and the test page:
// the cursor from "pointer_fast", click ripples from "click_event" and the
// gesture flash and label from "gesture_command".
//
// Drawing: messages only store the newest state; one requestAnimationFrame
// callback per frame (requested only when something changed) writes the
// cursor's transform and, when they change, its state attributes. Nothing
// reads layout while drawing: the layer's size comes from a ResizeObserver.

export class CursorLayer {
  // `els`: {layer, cursor, ripples, flash, toast}; `socket`: a LiveSocket.
  constructor(els, socket) {
    this.els = els;
    this.cursorScale = 1;
    // The hub's timing thresholds ("timing_config"); these are its values.
    this.timing = { stale: 500, dropout: 1000, degraded: 300 };
    this.pointer = null;
    this.stable = true;
    this.receivedAt = 0;
    this.captureAgeMs = 0;
    this.drawn = { x: NaN, y: NaN, scale: NaN, state: "hidden", shape: "circle" };
    this.pendingRipples = [];
    this.size = { w: innerWidth, h: innerHeight };
    this.drawQueued = false;
    this.recheck = null;
    this.toastTimer = null;
    this.onPresence = null;
    this._draw = (now) => this.draw(now);

    new ResizeObserver((entries) => {
      const r = entries[0].contentRect;
      this.size.w = r.width;
      this.size.h = r.height;
      this.drawn.x = NaN;
      this.requestDraw();
    }).observe(els.layer);

    socket.on("pointer_fast", (m) => this.onPointer(m));
    socket.on("click_event", (m) => this.onClick(m));
    socket.on("gesture_command", (m) => this.onGesture(m));
    socket.on("timing_config", (m) => {
      this.timing.stale = m.payload.ui_stale_threshold_ms;
      this.timing.dropout = m.payload.hand_dropout_tolerance_ms;
      this.timing.degraded = m.payload.tracking_degraded_threshold_ms;
    });
  }

  setScale(s) {
    if (typeof s === "number" && s > 0) {
      this.cursorScale = s;
      this.requestDraw();
    }
  }

  requestDraw() {
    if (this.drawQueued) return;
    this.drawQueued = true;
    requestAnimationFrame(this._draw);
  }

  state(now) {
    const p = this.pointer;
    if (!p || !p.visible) return "hidden";
    const age = now - this.receivedAt;
    if (age > this.timing.dropout) return "hidden";
    if (age > this.timing.stale) return "stale";
    if (p.clicking) return "clicking";
    if (this.captureAgeMs > this.timing.degraded) return "degraded";
    if (p.engaged) return this.stable ? "engaged" : "moving";
    return "visible";
  }

  draw(now) {
    this.drawQueued = false;
    const { cursor, ripples } = this.els;
    const p = this.pointer;
    const d = this.drawn;
    const state = this.state(now);
    if (p && state !== "hidden") {
      const x = p.xy[0] * this.size.w;
      const y = p.xy[1] * this.size.h;
      const s = this.cursorScale;
      if (x !== d.x || y !== d.y || s !== d.scale) {
        cursor.style.transform = `translate3d(${x}px, ${y}px, 0) scale(${s})`;
        d.x = x;
        d.y = y;
        d.scale = s;
      }
      const shape = p.cursor_shape === "square" ? "square" : "circle";
      if (shape !== d.shape) {
        cursor.dataset.shape = shape;
        d.shape = shape;
      }
    }
    if (state !== d.state) {
      cursor.dataset.state = state;
      d.state = state;
    }
    while (this.pendingRipples.length) {
      const [fx, fy] = this.pendingRipples.shift();
      const el = document.createElement("div");
      el.className = "ripple";
      el.style.transform = `translate3d(${fx * this.size.w}px, ${fy * this.size.h}px, 0) scale(${this.cursorScale})`;
      el.addEventListener("animationend", () => el.remove(), { once: true });
      ripples.append(el);
    }
    // A visible cursor turns stale and then hides when messages stop
    // coming: one timer looks again when the next of those moments is due
    // (each new message only moves that moment, so the timer is not re-armed
    // per frame).
    if (state !== "hidden" && !this.recheck) this.armRecheck(now);
  }

  armRecheck(now) {
    const age = now - this.receivedAt;
    const next = age < this.timing.stale ? this.timing.stale : this.timing.dropout;
    this.recheck = setTimeout(() => {
      this.recheck = null;
      this.requestDraw();
    }, Math.max(16, next - age + 1));
  }

  onPointer(msg) {
    const p = msg.payload;
    this.pointer = p.pointer;
    this.stable = p.stability.is_stable;
    this.receivedAt = performance.now();
    this.captureAgeMs = Date.now() - p.timing.t_frame_capture_ms;
    if (this.onPresence && (p.person_present || p.hand.present)) this.onPresence(this.receivedAt);
    this.requestDraw();
  }

  onClick(msg) {
    this.pendingRipples.push([msg.payload.cursor_x, msg.payload.cursor_y]);
    this.requestDraw();
  }

  onGesture(msg) {
    const { flash, toast } = this.els;
    const { label, action } = msg.payload;
    flash.classList.remove("on");
    // Restarting the animation needs a style flush; this runs once per
    // recognised gesture, never per frame.
    void flash.offsetWidth;
    flash.classList.add("on");
    toast.textContent = action ? `${humanise(label)} → ${humanise(action)}` : humanise(label);
    toast.classList.add("on");
    clearTimeout(this.toastTimer);
    this.toastTimer = setTimeout(() => toast.classList.remove("on"), 1400);
  }
}

export function humanise(text) {
  const t = String(text || "").replace(/[_-]+/g, " ").trim();
  return t ? t[0].toUpperCase() + t.slice(1) : "";
}
