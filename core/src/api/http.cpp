#include "api/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "api/bodies.hpp"
#include "version.hpp"

namespace vesk::api {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// Body bytes held between two reads of the caller; beyond it the transfer pauses.
constexpr std::size_t kPendingCap = std::size_t{1} << 20;
// All header lines of one answer together.
constexpr std::size_t kHeadCap = std::size_t{256} << 10;
// Longest single wait, so that a stop request is seen promptly even while nothing arrives.
constexpr std::chrono::milliseconds kPollSlice{100};
constexpr std::size_t kMaxIdleLanes = 32;

// TLS preferences: TLS 1.2 and 1.3 only, AEAD suites with forward secrecy, in this order.
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

// The URL without a user name and password typed into the address: error texts reach the log,
// the activity list and status.json.
std::string without_userinfo(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto host_start = scheme_end + 3;
  const auto authority_end = std::min(url.find_first_of("/?#", host_start), url.size());
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < host_start) return std::string(url);
  std::string out(url.substr(0, host_start));
  out += url.substr(at + 1);
  return out;
}

std::string with_url(std::string_view text, std::string_view url) {
  std::string out(text);
  out += " for url (";
  out += without_userinfo(url);
  out += ')';
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string env_first(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

// A parsed URL: what redirects and proxies need to know of it (an Exchange holds its own).
struct UrlParts {
  std::string normalized;
  std::string scheme;
  std::string host;
  std::string port;
};

namespace {

std::optional<UrlParts> parse_url(const std::string& text, std::string* why) {
  CURLU* h = curl_url();
  if (h == nullptr) {
    *why = "out of memory";
    return std::nullopt;
  }
  UrlParts parts;
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  auto get = [&](CURLUPart part, unsigned flags, std::string& out) {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, flags) == CURLUE_OK && v != nullptr) out = v;
    curl_free(v);
  };
  if (rc == CURLUE_OK) {
    get(CURLUPART_URL, 0, parts.normalized);
    get(CURLUPART_SCHEME, 0, parts.scheme);
    get(CURLUPART_HOST, 0, parts.host);
    get(CURLUPART_PORT, CURLU_DEFAULT_PORT, parts.port);
  } else {
    *why = curl_url_strerror(rc);
  }
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return std::nullopt;
  parts.scheme = lower(parts.scheme);
  parts.host = lower(parts.host);
  if (parts.scheme != "http" && parts.scheme != "https") {
    *why = "unsupported URL scheme `" + parts.scheme + "`";
    return std::nullopt;
  }
  if (parts.host.empty()) {
    *why = "empty host";
    return std::nullopt;
  }
  return parts;
}

bool header_value_ok(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool header_name_ok(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && c != ':';
  });
}

}  // namespace

// ---- the shared pool ------------------------------------------------------------------------

// One multi handle with its own easy handle: the multi keeps the connections, so taking the same
// lane again reuses them. A lane serves one transfer at a time.
struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  Lane() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Lane() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  bool ok() const { return multi != nullptr && easy != nullptr; }
};

struct ProxyEnv {
  std::string http;
  std::string https;
  std::string no_proxy;
};

class Http {
 public:
  Http(Timeouts t, ProxyEnv p) : timeouts(t), proxies(std::move(p)) {}

  std::unique_ptr<Lane> acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto lane = std::move(idle_.back());
        idle_.pop_back();
        return lane;
      }
    }
    auto lane = std::make_unique<Lane>();
    if (!lane->ok()) return nullptr;
    return lane;
  }

  void release(std::unique_ptr<Lane> lane) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleLanes) idle_.push_back(std::move(lane));
  }

  const Timeouts timeouts;
  const ProxyEnv proxies;

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Lane>> idle_;  // most recently used last
};

// ---- one exchange ---------------------------------------------------------------------------

class Exchange {
 public:
  explicit Exchange(Request&& r)
      : http_(std::move(r.http_)),
        method_(r.method_),
        url_(std::move(r.url_)),
        token_(std::move(r.token_)),
        headers_(std::move(r.headers_)),
        body_(std::move(r.body_)),
        content_type_(std::move(r.content_type_)),
        overall_(r.overall_),
        stop_(std::move(r.stop_)) {}

  ~Exchange() {
    detach();
    if (slist_ != nullptr) curl_slist_free_all(slist_);
    if (lane_) http_->release(std::move(lane_));
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Result<void> check_request() {
    std::string why;
    auto parts = parse_url(url_, &why);
    if (!parts) return fail(builder_error(why));
    url_ = parts->normalized;
    parts_ = *parts;
    for (const auto& [name, value] : headers_) {
      if (!header_name_ok(name) || !header_value_ok(value))
        return fail(builder_error("invalid header `" + name + "`"));
    }
    if (token_ && !header_value_ok(*token_)) return fail(builder_error("invalid device token"));
    return {};
  }

  // Sends the request to url_ and waits for the head of its answer.
  Result<void> send_once() {
    VESK_TRY(start());
    switch (pump([this] { return head_done_; })) {
      case Pump::Stopped:
        return fail(Error::interrupted());
      case Pump::TimedOut:
        return fail(send_error(url_, "operation timed out"));
      case Pump::Failed:
        return fail(send_error(url_, multi_failure_));
      case Pump::Ready:
        break;
    }
    if (!head_done_) {
      if (stopped_) return fail(Error::interrupted());
      return fail(send_error(url_, failure_text()));
    }
    return {};
  }

  // The absolute URL that this answer redirects to, when it is a redirect to follow.
  std::optional<std::string> redirect_target() const {
    static constexpr std::array<long, 5> kRedirects = {301, 302, 303, 307, 308};
    if (std::ranges::find(kRedirects, status_) == kRedirects.end()) return std::nullopt;
    if (!header("Location")) return std::nullopt;
    char* target = nullptr;
    if (curl_easy_getinfo(lane_->easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) {
      return std::nullopt;
    }
    return std::string(target);
  }

  // Prepares the request for the next hop. The token never goes to another origin.
  Result<void> follow(const std::string& target) {
    std::string why;
    auto next = parse_url(target, &why);
    if (!next) return fail(redirect_error(url_, why));
    const bool same_origin = next->scheme == parts_.scheme && next->host == parts_.host && next->port == parts_.port;
    if ((status_ == 301 || status_ == 302 || status_ == 303) && method_ != Method::Get) {
      method_ = Method::Get;
      body_.reset();
      content_type_.clear();
    }
    // A 307/308 repeats the body, which may hold a password or a code: it stays with the origin,
    // or moves with it from http to https on the same host.
    const bool upgrade = next->host == parts_.host && parts_.scheme == "http" && next->scheme == "https";
    if (!same_origin && !upgrade && body_)
      return fail(redirect_error(url_, "the request body isn't sent to another server"));
    if (!same_origin) token_.reset();
    detach();
    url_ = next->normalized;
    parts_ = *next;
    return {};
  }

  Result<std::optional<std::string>> next_chunk() {
    if (failure_) return fail(*failure_);
    if (!pending_.empty()) return take_pending();
    if (done_) {
      if (result_ == CURLE_OK) return std::optional<std::string>{};
      return fail(remember(stopped_ ? Error::interrupted() : body_error(url_, failure_text())));
    }
    touch();
    switch (pump([this] { return !pending_.empty(); })) {
      case Pump::Stopped:
        detach();
        return fail(remember(Error::interrupted()));
      case Pump::TimedOut:
        detach();
        return fail(remember(body_error(url_, "operation timed out")));
      case Pump::Failed:
        detach();
        return fail(remember(body_error(url_, multi_failure_)));
      case Pump::Ready:
        break;
    }
    if (!pending_.empty()) return take_pending();
    if (result_ == CURLE_OK) return std::optional<std::string>{};
    return fail(remember(stopped_ ? Error::interrupted() : body_error(url_, failure_text())));
  }

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : resp_headers_) {
      if (iequals(k, name)) return v;
    }
    return std::nullopt;
  }

  std::uint16_t status() const { return static_cast<std::uint16_t>(status_); }
  const std::string& url() const { return url_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return resp_headers_; }

 private:
  enum class Pump { Ready, Stopped, TimedOut, Failed };

  Error remember(Error e) {
    failure_ = e;
    return e;
  }

  std::optional<std::string> take_pending() {
    std::string out = std::move(pending_);
    pending_.clear();
    if (paused_) {
      paused_ = false;
      // May deliver the held data at once, through on_write.
      curl_easy_pause(lane_->easy, CURLPAUSE_CONT);
    }
    return out;
  }

  void touch() { deadline_ = Clock::now() + http_->timeouts.read; }

  std::string failure_text() const {
    if (lane_ && lane_->errbuf[0] != '\0') return lane_->errbuf;
    return curl_easy_strerror(result_);
  }

  void detach() {
    if (attached_) {
      curl_multi_remove_handle(lane_->multi, lane_->easy);
      attached_ = false;
    }
  }

  Result<void> start() {
    if (!lane_) {
      lane_ = http_->acquire();
      if (!lane_) return fail(send_error(url_, "can't create a connection handle"));
    }
    detach();
    CURL* e = lane_->easy;
    curl_easy_reset(e);
    lane_->errbuf[0] = '\0';
    head_done_ = done_ = paused_ = stopped_ = false;
    result_ = CURLE_OK;
    status_ = 0;
    resp_headers_.clear();
    head_bytes_ = 0;
    pending_.clear();
    if (slist_ != nullptr) {
      curl_slist_free_all(slist_);
      slist_ = nullptr;
    }

    const auto& t = http_->timeouts;
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, lane_->errbuf);
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, overall_ ? static_cast<long>(overall_->count()) : 0L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Proxies are chosen here from the environment read when the client was built; an empty
    // text keeps libcurl from reading the environment itself.
    const std::string& proxy = parts_.scheme == "https" ? http_->proxies.https : http_->proxies.http;
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, http_->proxies.no_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, kTls13Suites);
    curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, kTls12Suites);
    curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, kGroups);

    bool own_encoding = false;
    for (const auto& [name, value] : headers_) {
      if (iequals(name, "Accept-Encoding")) own_encoding = true;
      slist_ = curl_slist_append(slist_, (name + ": " + value).c_str());
    }
    // gzip is offered and decoded unless the caller asked for an encoding of its own.
    if (!own_encoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (token_) slist_ = curl_slist_append(slist_, ("Authorization: Bearer " + *token_).c_str());
    if (!content_type_.empty())
      slist_ = curl_slist_append(slist_, ("Content-Type: " + content_type_).c_str());

    switch (method_) {
      case Method::Get:
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        break;
      case Method::Post:
      case Method::Put:
      case Method::Delete:
        if (body_ || method_ != Method::Delete) {
          static const char kEmpty[] = "";
          curl_easy_setopt(e, CURLOPT_POST, 1L);
          curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(body_ ? body_->size() : 0));
          curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_ ? body_->data() : kEmpty);
          // No default form type, and no 100-continue round trip.
          if (content_type_.empty()) slist_ = curl_slist_append(slist_, "Content-Type:");
          slist_ = curl_slist_append(slist_, "Expect:");
        }
        if (method_ != Method::Post)
          curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method_text(method_)).c_str());
        break;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // A stop is seen by pump() between two steps of the transfer and ends it by removing the
    // handle, never by aborting from a progress callback: libcurl 7.88 skips its end-of-request
    // cleanup when that abort lands just after the answer is complete, and leaks the decoder of
    // a compressed body.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);

    touch();
    if (CURLMcode mc = curl_multi_add_handle(lane_->multi, e); mc != CURLM_OK) {
      return fail(send_error(url_, curl_multi_strerror(mc)));
    }
    attached_ = true;
    return {};
  }

  template <class Ready>
  Pump pump(Ready ready) {
    if (!attached_) return Pump::Ready;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(lane_->multi, &running);
      if (mc != CURLM_OK) {
        multi_failure_ = curl_multi_strerror(mc);
        return Pump::Failed;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(lane_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == lane_->easy) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || done_) return Pump::Ready;
      if (stop_ && stop_()) {
        stopped_ = true;
        return Pump::Stopped;
      }
      auto now = Clock::now();
      if (now >= deadline_) return Pump::TimedOut;
      auto wait = std::min<Clock::duration>(deadline_ - now, kPollSlice);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
      curl_multi_poll(lane_->multi, nullptr, 0, static_cast<int>(ms), nullptr);
    }
  }

  static std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* ud) {
    auto* ex = static_cast<Exchange*>(ud);
    const std::size_t len = size * n;
    ex->head_bytes_ += len;
    if (ex->head_bytes_ > kHeadCap) return 0;  // fails the transfer
    std::string_view line(buf, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      ex->resp_headers_.clear();
      return len;
    }
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(ex->lane_->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) {
        ex->resp_headers_.clear();  // an interim answer; the real one follows
      } else {
        ex->status_ = code;
        ex->head_done_ = true;
        ex->touch();
      }
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !ex->resp_headers_.empty()) {
      auto& v = ex->resp_headers_.back().second;
      v += ' ';
      v += line.substr(line.find_first_not_of(" \t"));
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex->resp_headers_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return len;
  }

  static std::size_t on_write(char* buf, std::size_t size, std::size_t n, void* ud) {
    auto* ex = static_cast<Exchange*>(ud);
    const std::size_t len = size * n;
    if (ex->pending_.size() >= kPendingCap) {
      ex->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    ex->pending_.append(buf, len);
    ex->touch();
    return len;
  }

  // The request.
  std::shared_ptr<Http> http_;
  Method method_;
  std::string url_;
  UrlParts parts_;
  std::optional<std::string> token_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
  std::string content_type_;
  std::optional<std::chrono::milliseconds> overall_;
  StopCheck stop_;

  // The transfer.
  std::unique_ptr<Lane> lane_;
  bool attached_ = false;
  curl_slist* slist_ = nullptr;
  Clock::time_point deadline_{};
  bool head_done_ = false;
  bool done_ = false;
  bool paused_ = false;
  bool stopped_ = false;
  CURLcode result_ = CURLE_OK;
  std::string multi_failure_;
  std::optional<Error> failure_;

  // The answer.
  long status_ = 0;
  std::vector<std::pair<std::string, std::string>> resp_headers_;
  std::size_t head_bytes_ = 0;
  std::string pending_;
};

// ---- public functions -----------------------------------------------------------------------

std::string_view method_text(Method m) {
  switch (m) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

void install_crypto() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string user_agent() {
  return "VeskSync/" + std::string(app_version());
}

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // ASCII only: isalnum would follow the process locale, where a Latin-1 one takes bytes of
    // UTF-8 text for letters.
    const bool ascii_alnum = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
    if (ascii_alnum || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

Error builder_error(std::string deeper) {
  return Error::network("builder error", {std::move(deeper)});
}
Error send_error(std::string_view url, std::string deeper) {
  return Error::network(with_url("error sending request", url), {std::move(deeper)});
}
Error redirect_error(std::string_view url, std::string deeper) {
  return Error::network(with_url("error following redirect", url), {std::move(deeper)});
}
Error body_error(std::string_view url, std::string deeper) {
  return Error::network(with_url("request or response body error", url), {std::move(deeper)});
}
Error decode_error(std::string_view url, std::string deeper) {
  return Error::network(with_url("error decoding response body", url), {std::move(deeper)});
}

Result<std::shared_ptr<Http>> make_http(Timeouts timeouts) {
  install_crypto();
  ProxyEnv proxies;
  const std::string all = env_first({"all_proxy", "ALL_PROXY"});
  proxies.http = env_first({"http_proxy", "HTTP_PROXY"});
  if (proxies.http.empty()) proxies.http = all;
  proxies.https = env_first({"https_proxy", "HTTPS_PROXY"});
  if (proxies.https.empty()) proxies.https = all;
  proxies.no_proxy = env_first({"no_proxy", "NO_PROXY"});
  auto http = std::make_shared<Http>(timeouts, std::move(proxies));
  auto lane = http->acquire();
  if (!lane) return fail(builder_error("libcurl could not create a handle"));
  http->release(std::move(lane));
  return http;
}

// ---- Request --------------------------------------------------------------------------------

Request::Request(std::shared_ptr<Http> http, Method method, std::string url, std::optional<std::string> token)
    : http_(std::move(http)), method_(method), url_(std::move(url)), token_(std::move(token)) {}

Request& Request::query(std::string_view key, std::string_view value) & {
  url_ += url_.find('?') == std::string::npos ? '?' : '&';
  url_ += form_encode(key);
  url_ += '=';
  url_ += form_encode(value);
  return *this;
}

Request& Request::header(std::string name, std::string value) & {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::json(const nlohmann::json& body) & {
  body_ = wire_text(body);
  content_type_ = "application/json";
  return *this;
}

Request& Request::json(const nlohmann::ordered_json& body) & {
  body_ = wire_text(body);
  content_type_ = "application/json";
  return *this;
}

Request& Request::bytes(std::string body, std::string content_type) & {
  body_ = std::move(body);
  content_type_ = std::move(content_type);
  return *this;
}

Request& Request::timeout(std::chrono::milliseconds overall) & {
  overall_ = overall;
  return *this;
}

Request& Request::stop_when(StopCheck stop) & {
  stop_ = std::move(stop);
  return *this;
}

Result<Response> Request::send() && {
  auto ex = std::make_unique<Exchange>(std::move(*this));
  VESK_TRY(ex->check_request());
  for (int hops = 0;; ++hops) {
    VESK_TRY(ex->send_once());
    auto target = ex->redirect_target();
    if (!target) return Response(std::move(ex));
    if (hops == kMaxRedirects) return fail(redirect_error(ex->url(), "too many redirects"));
    VESK_TRY(ex->follow(*target));
  }
}

// ---- Response -------------------------------------------------------------------------------

Response::Response(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const {
  return ex_->status();
}
const std::string& Response::url() const {
  return ex_->url();
}
std::optional<std::string> Response::header(std::string_view name) const {
  return ex_->header(name);
}
const std::vector<std::pair<std::string, std::string>>& Response::headers() const {
  return ex_->headers();
}

Result<std::optional<std::string>> Response::next_chunk() {
  return ex_->next_chunk();
}

Result<std::string> Response::read_all(std::size_t cap) {
  std::string out;
  for (;;) {
    VESK_ASSIGN(auto chunk, ex_->next_chunk());
    if (!chunk) return out;
    if (out.size() + chunk->size() > cap) {
      return fail(body_error(ex_->url(), "the answer is larger than " + std::to_string(cap) + " bytes"));
    }
    out += *chunk;
  }
}

}  // namespace vesk::api
