// Calls to the server's JSON routes. A refusal becomes an ApiError carrying
// the route's own text ("error"), so every control can show exactly why the
// server said no; nothing here turns a refusal into success.

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
  }
  // A route registered as a placeholder until its group is built.
  get notBuilt() {
    return this.status === 501;
  }
}

// The server's own failure page carries no reason; its log does.
function genericText(status) {
  if (status === 404) return "This route does not exist on this server.";
  if (status >= 500) return `The server could not carry this out (HTTP ${status}); the reason is in its log.`;
  return `HTTP ${status}`;
}

function looksLikeHtml(text) {
  return /^\s*</.test(text);
}

export async function api(path, { method = "GET", body, signal } = {}) {
  const init = { method, cache: "no-store", credentials: "same-origin", signal, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (err) {
    if (err && err.name === "AbortError") throw err;
    throw new ApiError(0, "The Quillmote server does not answer. Is it running?", null);
  }
  const text = await res.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (res.status === 401 && location.pathname !== "/ui/login.html") {
    // A remote session ended: the gate wants the access code again.
    location.href = "/ui/login.html";
  }
  const refused = data && typeof data === "object" && (data.ok === false || data.success === false);
  if (!res.ok || refused) {
    let message = data && typeof data === "object" && typeof data.error === "string" ? data.error : "";
    // A route's own plain-text refusal is shown as it stands; the server's
    // generic failure page (any 5xx without JSON) says nothing useful.
    if (!message) message = res.status < 500 && text && !looksLikeHtml(text) && text.length < 400 ? text.trim() : genericText(res.status);
    throw new ApiError(res.status, message, data);
  }
  return data;
}

export const get = (path, opts) => api(path, opts);
export const post = (path, body, opts = {}) => api(path, { ...opts, method: "POST", body: body === undefined ? {} : body });

// The text an operator reads for a failed call.
export function errorText(err) {
  if (err instanceof ApiError) {
    if (err.notBuilt) return "Not available in this build yet (the server answered 501 “not built yet”).";
    return err.message;
  }
  return err && err.message ? err.message : String(err);
}
