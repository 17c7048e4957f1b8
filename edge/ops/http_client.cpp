#include "edge/ops/http_client.h"

#include <curl/curl.h>

#include <exception>
#include <mutex>

namespace edge {

namespace {

constexpr long kChunkBytes = 8192;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  CURL* curl = nullptr;
  const std::function<void(std::string_view)>* on_body = nullptr;
  std::string* collect = nullptr;
  std::exception_ptr error;
};

// The write callback: curl's C code must see no exception, so one is kept
// and the transfer aborted.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  try {
    if (sink->collect) {
      sink->collect->append(data, n);
    } else {
      long status = 0;
      curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
      if (status == 200) (*sink->on_body)(std::string_view(data, n));
    }
    return n;
  } catch (...) {
    sink->error = std::current_exception();
    return 0;
  }
}

class Transfer {
 public:
  Transfer(CURL* curl, const std::string& url, std::chrono::milliseconds limit) : _curl(curl) {
    curl_easy_reset(curl);
    _error[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, _error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Only web addresses: an offer must not make the program read local
    // files or speak other protocols.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kChunkBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  }
  ~Transfer() {
    if (_headers) curl_slist_free_all(_headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void add_header(const char* line) { _headers = curl_slist_append(_headers, line); }

  long perform(BodySink& sink) {
    sink.curl = _curl;
    curl_easy_setopt(_curl, CURLOPT_WRITEDATA, &sink);
    if (_headers) curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, _headers);
    CURLcode rc = curl_easy_perform(_curl);
    if (sink.error) std::rethrow_exception(sink.error);
    if (rc != CURLE_OK) {
      std::string message = _error[0] ? std::string(_error) : curl_easy_strerror(rc);
      throw TransferError(rc == CURLE_OPERATION_TIMEDOUT ? TransferError::Kind::timeout
                                                         : TransferError::Kind::transport,
                          message);
    }
    long status = 0;
    curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  CURL* _curl;
  curl_slist* _headers = nullptr;
  char _error[CURL_ERROR_SIZE];
};

}  // namespace

HttpClient::HttpClient() {
  global_init();
  _curl = curl_easy_init();
  if (!_curl) throw RuntimeError("Cannot create an HTTP client");
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(_curl)); }

long HttpClient::get(const std::string& url, std::chrono::milliseconds limit,
                     const std::function<void(std::string_view)>& on_body) {
  CURL* curl = static_cast<CURL*>(_curl);
  Transfer transfer(curl, url, limit);
  BodySink sink;
  sink.on_body = &on_body;
  return transfer.perform(sink);
}

HttpAnswer HttpClient::post_json(const std::string& url, const std::string& json,
                                 std::chrono::milliseconds limit) {
  CURL* curl = static_cast<CURL*>(_curl);
  Transfer transfer(curl, url, limit);
  transfer.add_header("Content-Type: application/json");
  // No wait for a "100 Continue" that a plain service never sends.
  transfer.add_header("Expect:");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  HttpAnswer answer;
  BodySink sink;
  sink.collect = &answer.body;
  answer.status = transfer.perform(sink);
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  if (type) answer.content_type = type;
  return answer;
}

}  // namespace edge
