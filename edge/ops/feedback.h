// The feedback survey: the state of the Kiosk Manager's reminder banner,
// kept in an encrypted state file, and the forwarding of a survey to the
// support service.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "edge/core/config.h"
#include "edge/core/secure_json.h"
#include "edge/ops/http_client.h"
#include "edge/ops/iso_time.h"
#include "edge/ops/json_reply.h"
#include "web/app.h"

namespace edge {

inline constexpr int FEEDBACK_NAG_AFTER_DAYS = 5;
inline constexpr int FEEDBACK_SNOOZE_DAYS = 14;
// The whole exchange with the support service: connect, send, answer.
inline constexpr std::chrono::milliseconds kSurveyTimeout{20000};

// The survey's address and body, ready to send.
struct SurveyRequest {
  std::string url;
  ojson survey;
};

// The support service's answer: its status and its JSON value (null for an
// empty body), or the 502 reply of an exchange that failed.
struct SupportAnswer {
  long status = 0;
  ojson data;
  std::optional<JsonReply> failure;
};

class FeedbackSurvey {
 public:
  using Clock = std::function<UtcTime()>;

  // `state_path`: <install root>/data/config/feedback_state.json.
  FeedbackSurvey(std::filesystem::path state_path, secure_json::FileKey key, Clock now = utc_now);

  // GET /api/feedback/status: {"ok": true, "show_nag", "submitted"}; the
  // first call on an installation records first_seen.
  ojson status();
  // POST /api/feedback/snooze: hides the banner for FEEDBACK_SNOOZE_DAYS.
  ojson snooze();

  // Submit, before the exchange: the survey for a request body (an object)
  // with the support service's base address (`support_server_url` of the
  // live settings). Failures here are the route's bare 500.
  static SurveyRequest prepare_submit(const ojson& body, const ojson& settings,
                                      const std::function<std::string()>& device_id,
                                      const std::function<ojson()>& version);
  // The exchange (blocking, up to `limit`): one POST of the survey.
  static SupportAnswer exchange(const SurveyRequest& request,
                                std::chrono::milliseconds limit = kSurveyTimeout);
  // Submit, after the exchange: an accepted survey records submitted_at and
  // ends the snooze; a refusal is 400 with its message.
  JsonReply finish_submit(const SupportAnswer& answer);

  // The state file's object ({} when there is no file).
  ojson load_state() const;
  void save_state(const ojson& state) const;
  const std::filesystem::path& state_path() const { return _state_path; }

 private:
  std::filesystem::path _state_path;
  secure_json::FileKey _key;
  Clock _now;
};

namespace route {
inline constexpr web::RoutePath kFeedbackStatus{"GET", "/api/feedback/status"};
inline constexpr web::RoutePath kFeedbackSubmit{"POST", "/api/feedback/submit"};
inline constexpr web::RoutePath kFeedbackSnooze{"POST", "/api/feedback/snooze"};
}  // namespace route
inline constexpr web::RoutePath kFeedbackPaths[] = {route::kFeedbackStatus, route::kFeedbackSubmit,
                                                    route::kFeedbackSnooze};

// The feedback routes (kFeedbackPaths; the submit reads the live settings of
// `cfg`); logs "Feedback routes registered". The state file lies at
// <install root>/data/config/feedback_state.json.
web::Routes feedback_routes(std::shared_ptr<EdgeConfig> cfg);

// The same with the parts a test replaces.
struct FeedbackParts {
  std::shared_ptr<FeedbackSurvey> survey;
  std::function<std::string()> device_id;
  std::function<ojson()> version;
  std::chrono::milliseconds submit_limit = kSurveyTimeout;
};
web::Routes feedback_routes(std::shared_ptr<EdgeConfig> cfg, FeedbackParts parts);

// The survey of a request: device_id, app_version, type, ratings, comments.
ojson build_survey(const ojson& body, const std::string& device_id, const ojson& app_version);

// True when a Content-Type names JSON: application/json or application/*+json.
bool is_json_content_type(const std::string& content_type);

}  // namespace edge
