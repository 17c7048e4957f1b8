// The live message socket /ws: one connection per page, reconnected with a
// growing pause when the server goes away. Listeners subscribe by message
// type ("pointer_fast", "status", ...) or to "*" for every message; the
// connection state is reported as "open" / "closed" on "socket".

export class LiveSocket {
  constructor(path = "/ws") {
    this.url = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}${path}`;
    this.listeners = new Map();
    this.ws = null;
    this.open = false;
    this.retryMs = 500;
    this.diagnostics = false;
    this.stopped = false;
    this.timing = null;
  }

  on(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type).add(fn);
    return () => this.listeners.get(type).delete(fn);
  }

  emit(type, value) {
    const set = this.listeners.get(type);
    if (set) for (const fn of set) fn(value);
  }

  connect() {
    this.stopped = false;
    const ws = new WebSocket(this.url);
    this.ws = ws;
    ws.onopen = () => {
      this.open = true;
      this.retryMs = 500;
      if (this.diagnostics) this.send({ type: "subscribe", diagnostics: true });
      this.emit("socket", "open");
    };
    ws.onmessage = (ev) => {
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (!msg || typeof msg.type !== "string") return;
      if (msg.type === "timing_config") this.timing = msg.payload;
      this.emit(msg.type, msg);
      this.emit("*", msg);
    };
    ws.onclose = () => {
      const was = this.open;
      this.open = false;
      this.ws = null;
      if (was) this.emit("socket", "closed");
      if (this.stopped) return;
      setTimeout(() => this.connect(), this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, 8000);
    };
    ws.onerror = () => {};
  }

  send(obj) {
    if (this.ws && this.open) this.ws.send(JSON.stringify(obj));
  }

  // The pointer diagnostics block is built by the server only while some
  // client asks for it; it is heavy, so pages ask only while they show it.
  setDiagnostics(on) {
    this.diagnostics = on;
    this.send({ type: "subscribe", diagnostics: on });
  }

  close() {
    this.stopped = true;
    if (this.ws) this.ws.close();
  }
}
