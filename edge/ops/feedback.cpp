#include "edge/ops/feedback.h"

#include <algorithm>
#include <cctype>

#include "edge/core/errors.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr auto kDay = std::chrono::hours(24);

// A stored stamp, or none when it is not text or does not parse.
std::optional<ParsedStamp> parse_stamp(const ojson& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_iso_stamp(value.get_ref<const std::string&>());
}

// now >= t, for a stamp that must carry an offset to be ordered at all.
bool reached(UtcTime now, const ParsedStamp& t, std::chrono::microseconds later = {}) {
  if (!t.has_offset) throw TypeError("can't compare offset-naive and offset-aware datetimes");
  return now >= t.instant + later;
}

std::string trim_lower(std::string s) {
  auto a = s.find_first_not_of(" \t");
  auto b = s.find_last_not_of(" \t");
  s = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

bool is_json_content_type(const std::string& content_type) {
  std::string type = trim_lower(content_type.substr(0, content_type.find(';')));
  if (type == "application/json") return true;
  const std::string prefix = "application/", suffix = "+json";
  return type.size() > prefix.size() + suffix.size() && type.rfind(prefix, 0) == 0 &&
         type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

ojson build_survey(const ojson& body, const std::string& device_id, const ojson& app_version) {
  ojson ratings = json_get(body, "ratings");
  ojson comments = json_get(body, "comments");
  return ojson{{"device_id", device_id},
               {"app_version", app_version},
               {"type", body.contains("type") ? body["type"] : ojson("feedback")},
               {"ratings", truthy(ratings) ? ratings : ojson::object()},
               {"comments", truthy(comments) ? comments : ojson::object()}};
}

FeedbackSurvey::FeedbackSurvey(fs::path state_path, secure_json::FileKey key, Clock now)
    : _state_path(std::move(state_path)), _key(key), _now(std::move(now)) {}

ojson FeedbackSurvey::load_state() const {
  std::error_code ec;
  if (!fs::exists(_state_path, ec)) return ojson::object();
  ojson state = secure_json::load(_state_path, _key);
  if (!state.is_object()) {
    throw TypeError(_state_path.string() + " does not hold a JSON object");
  }
  return state;
}

void FeedbackSurvey::save_state(const ojson& state) const {
  fs::create_directories(_state_path.parent_path());
  secure_json::save(_state_path, state, _key);
}

ojson FeedbackSurvey::status() {
  ojson state = load_state();
  if (!truthy(json_get(state, "first_seen"))) {
    state["first_seen"] = utc_stamp(_now());
    save_state(state);
  }
  bool submitted = truthy(json_get(state, "submitted_at"));
  bool show_nag = false;
  if (!submitted) {
    auto first = parse_stamp(state["first_seen"]);
    ParsedStamp first_seen = first ? *first : ParsedStamp{_now(), true};
    ojson snoozed = state.contains("snoozed_until") ? state["snoozed_until"] : ojson("");
    auto snooze = parse_stamp(snoozed);
    show_nag = reached(_now(), first_seen, kDay * FEEDBACK_NAG_AFTER_DAYS) &&
               (!snooze || reached(_now(), *snooze));
  }
  return ojson{{"ok", true}, {"show_nag", show_nag}, {"submitted", submitted}};
}

ojson FeedbackSurvey::snooze() {
  ojson state = load_state();
  state["snoozed_until"] = utc_stamp(_now() + kDay * FEEDBACK_SNOOZE_DAYS);
  save_state(state);
  return ojson{{"ok", true}};
}

SurveyRequest FeedbackSurvey::prepare_submit(const ojson& body, const ojson& settings,
                                             const std::function<std::string()>& device_id,
                                             const std::function<ojson()>& version) {
  if (!body.is_object()) throw TypeError("The survey must be a JSON object");
  auto base = settings.find("support_server_url");
  if (base == settings.end()) throw KeyError("support_server_url");
  if (!base->is_string()) throw TypeError("support_server_url must be text");
  std::string id = device_id();
  ojson record = version();
  if (!record.contains("version")) throw KeyError("version");
  return {base->get<std::string>() + "/feedback", build_survey(body, id, record["version"])};
}

SupportAnswer FeedbackSurvey::exchange(const SurveyRequest& request,
                                       std::chrono::milliseconds limit) {
  auto unreachable = [](const std::string& text) {
    SupportAnswer a;
    a.failure =
        JsonReply{502, ojson{{"ok", false}, {"error", "Could not reach the server: " + text}}};
    return a;
  };
  HttpAnswer answer;
  try {
    HttpClient client;
    answer = client.post_json(request.url, dump_wire(request.survey), limit);
  } catch (const TransferError& e) {
    return unreachable(e.what());
  } catch (const RuntimeError& e) {
    return unreachable(e.what());
  }
  if (!is_json_content_type(answer.content_type)) {
    return unreachable("unexpected content type " +
                       (answer.content_type.empty() ? std::string("(none)") : answer.content_type) +
                       " with status " + std::to_string(answer.status));
  }
  SupportAnswer out;
  out.status = answer.status;
  bool blank = answer.body.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!blank) {
    try {
      out.data = ojson::parse(answer.body);
    } catch (const ojson::exception&) {
      return unreachable("the answer is not valid JSON");
    }
  }
  return out;
}

JsonReply FeedbackSurvey::finish_submit(const SupportAnswer& answer) {
  if (answer.failure) return *answer.failure;
  const ojson& data = answer.data;
  if (!data.is_object()) throw TypeError("The support service's answer is not a JSON object");
  if (answer.status == 200 && truthy(json_get(data, "ok"))) {
    ojson state = load_state();
    state["submitted_at"] = utc_stamp(_now());
    state.erase("snoozed_until");
    save_state(state);
    return {200, ojson{{"ok", true}}};
  }
  ojson reason = json_get(data, "reason");
  if (reason.is_array() || reason.is_object()) {
    throw TypeError("The support service's reason is not a plain value");
  }
  std::string message = reason == "slow_down"
                            ? "A message just went through. Wait a few minutes before sending "
                              "another."
                            : "Server refused (" + std::to_string(answer.status) + ")";
  return {400, ojson{{"ok", false}, {"error", message}}};
}

}  // namespace edge
