#include "cdp/page_keys.h"

namespace cdp {

std::string page_key_script(bool zoom_keys) {
  return std::string("const QM_ZOOM_KEYS = ") + (zoom_keys ? "true" : "false") + ";\n" +
         R"JS((() => {
  const MANAGER = ['/kiosk', '/kiosk/', '/ui/kiosk.html'];
  const FORWARDED = ['Escape', '+', '=', '-'];
  const post = (path) => {
    try { fetch(path, {method: 'POST', keepalive: true}).catch(() => {}); } catch (e) {}
  };
  // A key message counts only when it comes from the content frame or a
  // frame inside it; other embedded content may post messages of its own.
  const fromContentFrame = (source) => {
    const cf = document.getElementById('contentFrame');
    const target = cf && cf.contentWindow;
    for (let w = source, i = 0; target && w && i < 64; i++) {
      if (w === target) return true;
      const up = w.parent;
      if (up === w) return false;
      w = up;
    }
    return false;
  };
  window.addEventListener('keydown', (e) => {
    if (window !== window.top) {
      if (FORWARDED.includes(e.key)) {
        window.top.postMessage({type: 'qm-key', key: e.key, code: e.code}, '*');
      }
      return;
    }
    const manager = MANAGER.includes(location.pathname);
    if (e.key === 'Escape') {
      post(manager ? '/api/browser/minimize' : '/api/kiosk/exit');
    } else if (e.key === '+' || e.key === '=') {
      if (QM_ZOOM_KEYS && !manager) post('/api/zoom/in');
    } else if (e.key === '-') {
      if (QM_ZOOM_KEYS && !manager) post('/api/zoom/out');
    } else if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
      const cf = document.getElementById('contentFrame');
      if (cf && cf.contentWindow) {
        try {
          cf.contentWindow.dispatchEvent(new KeyboardEvent('keydown', {key: e.key, code: e.code, bubbles: true}));
        } catch (err) {}
      }
    }
  }, true);
  if (window === window.top) {
    window.addEventListener('message', (e) => {
      const d = e.data;
      if (!d || d.type !== 'qm-key' || !d.key || !FORWARDED.includes(d.key)) return;
      if (!fromContentFrame(e.source)) return;
      window.dispatchEvent(new KeyboardEvent('keydown', {key: d.key, code: d.code || '', bubbles: true}));
    });
  }
})();
)JS";
}

}  // namespace cdp
