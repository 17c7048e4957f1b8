/*
 * Builds the handlers for the HTML pages, the redirects and the small JSON status routes. A page
 * is read from disk at each request, checked, given LF line ends and sent with a style or script
 * block inserted at the start of its head, so an edited file shows at the next load. The handlers
 * hold the context by shared pointer and keep no state of their own. The no_store functions work
 * on a finished response and pick by request path.
 */
#include "edge/server/pages.h"

#include <fstream>
#include <sstream>

#include "edge/core/errors.h"
#include "edge/core/operator_settings.h"
#include "edge/core/text.h"
#include "edge/server/json_route.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

// The lead byte gives the length of a sequence, and each byte after it must have the form
// 10xxxxxx. C0 and C1 are refused because they could only encode ASCII in two bytes, and leads
// above F4 because they lie beyond U+10FFFF. For C3 A9 the lead gives 2, A9 passes the mask test,
// and the scan moves on by 2.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      len = 4;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before the loop below could read past
    // it.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// The page as text with its line ends made LF; FileError when it cannot be
// read, ValueError when it is not UTF-8.
std::string read_page(const fs::path& file) {
  // Binary mode keeps the bytes as stored on every platform; the line ends are handled below.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileError("[Errno 2] No such file or directory: " + py_repr(file.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str();
  if (!valid_utf8(raw)) throw ValueError("not UTF-8 text: " + file.string());
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // CR LF and a lone CR each become one LF: "a\r\nb\rc" turns into "a\nb\nc".
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

web::Response page_with(const fs::path& file, const std::string& block) {
  std::string text = read_page(file);
  std::size_t at = text.find("<head>");
  // 6 is the length of the tag searched for, so the block lands right behind it. A page without
  // exactly that tag, for example one with attributes in it, is sent without the block.
  if (at != std::string::npos) text.insert(at + 6, "\n  " + block);
  return web::Response::html(200, std::move(text));
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

web::Response html_with_zoom(const fs::path& file, double zoom) {
  return page_with(file, "<style id=\"kiosk-zoom\">html{zoom:" + py_float(zoom) + ";}</style>");
}

// The values are written as JSON, which is also valid script: a null setting becomes null and a
// string stays quoted. Standing first in the head, the script sets __KIOSK_FIT before the page's
// own scripts run.
web::Response html_with_fit(const fs::path& file, const EdgeConfig& cfg) {
  auto raw = cfg.raw();
  std::string w = dump_wire(setting(*raw, "kiosk_manager_design_width_px"));
  std::string h = dump_wire(setting(*raw, "kiosk_manager_design_height_px"));
  std::string s = dump_wire(cfg.section("camera_setup").at("panel_text_scale"));
  return page_with(file, "<script>window.__KIOSK_FIT={w:" + w + ",h:" + h +
                             "};</script><style>:root{--cso-text-scale:" + s + ";}</style>");
}

web::Handler kiosk_ui_handler(std::shared_ptr<AppContext> ctx) {
  return [ctx](web::Request&) -> web::Task<web::Response> {
    co_return html_with_fit(ctx->paths.project_root / "ui" / "kiosk.html", *ctx->cfg);
  };
}

web::Handler edge_public_handler(std::shared_ptr<AppContext> ctx) {
  return [ctx](web::Request&) -> web::Task<web::Response> {
    co_return html_with_zoom(ctx->paths.project_root / "edge" / "public.html", ctx->content_zoom);
  };
}

web::Handler edge_test_handler(std::shared_ptr<AppContext> ctx) {
  return [ctx](web::Request&) -> web::Task<web::Response> {
    co_return html_with_zoom(ctx->paths.project_root / "edge" / "test.html", ctx->content_zoom);
  };
}

web::Handler index_handler() {
  return [](web::Request& request) -> web::Task<web::Response> {
    // The public page takes its content address from the query, so a short
    // address that carries one keeps it.
    const std::string& target = request.target();
    const std::size_t query = target.find('?');
    std::string location = "/edge/public.html";
    // "/?a=1" leads to "/edge/public.html?a=1", while a bare "/?" has nothing behind the mark and
    // gets the plain address.
    if (query != std::string::npos && query + 1 < target.size()) location += target.substr(query);
    co_return web::Response::redirect(302, std::move(location));
  };
}

web::Handler kiosk_handler() {
  return [](web::Request&) -> web::Task<web::Response> {
    co_return web::Response::redirect(302, "/ui/kiosk.html");
  };
}

web::Handler status_handler(std::shared_ptr<AppContext> ctx) {
  return [ctx](web::Request&) -> web::Task<web::Response> {
    ojson record = ojson::object();
    record["status"] = "running";
    record["mode"] = "ziza-d5";
    record["clients"] = ctx->hub->client_count();
    co_return json_response(record);
  };
}

web::Handler health_handler(std::shared_ptr<AppContext> ctx) {
  return [ctx](web::Request&) -> web::Task<web::Response> {
    ojson record = ojson::object();
    record["status"] = "running";
    record["pipeline"] = ctx->pipeline->get_health();
    record["clients"] = ctx->hub->client_count();
    // A running total that only grows, unlike `clients`, which is the number connected now.
    record["slow_clients_closed"] = ctx->hub->slow_clients_closed();
    co_return json_response(record);
  };
}

web::Handler kiosk_status_handler(std::shared_ptr<AppContext> ctx) {
  return [ctx](web::Request&) -> web::Task<web::Response> {
    auto raw = ctx->cfg->raw();
    ojson config = ojson::object();
    for (const OperatorSetting* row : reported_settings(kKioskStatus)) {
      config[row->report_name()] = setting(*raw, row->key);
    }
    // A probe that throws is reported as unavailable with its reason, so the rest of the status
    // still reaches the page.
    auto probe = [&]() -> std::pair<bool, std::string> {
      try {
        return ctx->deps.body_backend_probe();
      } catch (const std::exception& e) {
        return {false, std::string("probe failed: ") + e.what()};
      }
    };
    config["body_backend_available"] = probe().first;
    config["body_backend_reason"] = probe().second;
    co_return json_response(ojson{{"ok", true}, {"config", std::move(config)}});
  };
}

web::Handler ptz_home_handler(std::shared_ptr<AppContext> ctx) {
  return [ctx](web::Request&) -> web::Task<web::Response> {
    ctx->pipeline->request_home();
    // Says only that request_home returned; no outcome of the move is reported.
    co_return json_response(ojson{{"ok", true}});
  };
}

// The prefixes end in a slash, so "/ui/kiosk.html" gets the header and "/ui" does not.
void no_store(const web::Request& request, web::Response& response) {
  if (starts_with(request.path(), "/ui/") || starts_with(request.path(), "/user/")) {
    response.headers.set("Cache-Control", "no-store, must-revalidate");
  }
}

// The narrower rule: "/ui/kiosk.html" keeps whatever caching header it had, and only paths below
// /user/ are changed.
void no_store_content(const web::Request& request, web::Response& response) {
  if (starts_with(request.path(), "/user/")) {
    response.headers.set("Cache-Control", "no-store, must-revalidate");
  }
}

}  // namespace edge
