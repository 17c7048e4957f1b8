#include "shell/scripts.h"

namespace shell {

const char* const kKeyScript = R"JS((function () {
  var MANAGER = ['/kiosk', '/kiosk/', '/ui/kiosk.html'];
  var FORWARDED = ['Escape', '+', '=', '-'];
  function fromContentFrame(source) {
    var cf = document.getElementById('contentFrame');
    var target = cf && cf.contentWindow;
    for (var w = source, i = 0; target && w && i < 64; i++) {
      if (w === target) return true;
      var up = w.parent;
      if (up === w) return false;
      w = up;
    }
    return false;
  }
  window.addEventListener('keydown', function (e) {
    if (window !== window.top) {
      if (FORWARDED.indexOf(e.key) >= 0) {
        window.top.postMessage({type: 'qm-key', key: e.key, code: e.code}, '*');
      }
      return;
    }
    if (e.key === 'Escape') {
      var path = MANAGER.indexOf(location.pathname) >= 0 ? '/api/browser/minimize' : '/api/kiosk/exit';
      try { fetch(path, {method: 'POST', keepalive: true}).catch(function () {}); } catch (err) {}
    } else if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
      var cf = document.getElementById('contentFrame');
      if (cf && cf.contentWindow) {
        try {
          cf.contentWindow.dispatchEvent(new KeyboardEvent('keydown', {key: e.key, code: e.code, bubbles: true}));
        } catch (err) {}
      }
    }
  }, true);
  if (window === window.top) {
    window.addEventListener('message', function (e) {
      var d = e.data;
      if (!d || d.type !== 'qm-key' || !d.key || FORWARDED.indexOf(d.key) < 0) return;
      if (!fromContentFrame(e.source)) return;
      window.dispatchEvent(new KeyboardEvent('keydown', {key: d.key, code: d.code || '', bubbles: true}));
    });
  }
})();
)JS";

const char* const kProbeScript = R"JS((function () {
  var ok = false;
  var cf = document.getElementById('contentFrame');
  try {
    ok = !!(cf && cf.contentWindow && typeof cf.contentWindow.nextPage === 'function' &&
            typeof cf.contentWindow.prevPage === 'function');
  } catch (e) { ok = false; }
  if (cf) { try { cf.focus(); } catch (e) {} }
  console.log('__qm:caps pdf=' + (ok ? '1' : '0'));
})();
)JS";

const char* const kGpuScript = R"JS((function () {
  var r = 'none';
  try {
    var c = document.createElement('canvas');
    var gl = c.getContext('webgl2') || c.getContext('webgl');
    if (gl) {
      var ext = gl.getExtension('WEBGL_debug_renderer_info');
      r = ext ? String(gl.getParameter(ext.UNMASKED_RENDERER_WEBGL)) : 'webgl (renderer withheld)';
    }
  } catch (e) { r = 'error: ' + e; }
  console.log('__qm:gpu ' + r);
})();
)JS";

std::string page_turn_script(const std::string& function) {
  return "document.getElementById('contentFrame').contentWindow." + function + "()";
}

}  // namespace shell
