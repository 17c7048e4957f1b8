/*
 * Supplies the JavaScript that the shell runs in its pages. The probe and GPU scripts answer by
 * writing a prefixed console line, so their wording must match kCapsPrefix and kGpuPrefix.
 */
#include "shell/scripts.h"

#include "cdp/page_keys.h"

namespace shell {

std::string key_script() { return cdp::page_key_script(false); }

// Reading functions of a cross-origin frame throws, which counts as no page turning; focus is
// tried separately, whatever the answer was.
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

// The name is pasted in as code, so pass a plain function name such as page_turn_function returns.
std::string page_turn_script(const std::string& function) {
  return "document.getElementById('contentFrame').contentWindow." + function + "()";
}

}  // namespace shell
