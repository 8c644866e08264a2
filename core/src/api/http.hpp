// The HTTP layer under the API client: one request builder, responses whose body is read piece by
// piece, and a pool of libcurl handles shared by every copy of a client (and so by every thread
// that holds one), which keeps connections to the server open between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace vesk::api {

enum class Method { Get, Post, Put, Delete };
std::string_view method_text(Method m);

// The time-outs every request obeys. `read` counts from the start of a request until the head of
// its answer has arrived, then restarts with every piece of the body; tests shrink both.
struct Timeouts {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds read{120'000};
};

// Overall limits of the two requests that set one.
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::hours(24);
inline constexpr std::chrono::milliseconds kEventStreamTimeout = std::chrono::hours(24 * 365);

// How much of an answer is held in memory: an error body is read this far and no further, and a
// JSON answer larger than the second cap is refused, so a broken server can't exhaust memory.
inline constexpr std::size_t kErrorBodyCap = std::size_t{1} << 20;
inline constexpr std::size_t kJsonBodyCap = std::size_t{64} << 20;

// "VeskSync/{version}"
std::string user_agent();

// Process-wide TLS and libcurl set-up. Runs once; later calls change nothing. Must run before any
// connection; `Client::create` calls it too.
void install_crypto();

// Encodes a query value the application/x-www-form-urlencoded way: space becomes "+", ASCII
// letters, digits and "*-._" stay, every other byte becomes %XX.
std::string form_encode(std::string_view value);
// Encodes a text for one segment of a URL path: ASCII letters, digits and "-._~" stay, every
// other byte becomes %XX (upper-case hexadecimal), so "/", "?" and "#" can't reshape the URL.
std::string percent_encode(std::string_view value);

// The network failure texts, each followed by " for url (U)" when the URL is known.
Error builder_error(std::string deeper);
Error send_error(std::string_view url, std::string deeper);
Error redirect_error(std::string_view url, std::string deeper);
Error body_error(std::string_view url, std::string deeper);
Error decode_error(std::string_view url, std::string deeper);

class Http;  // the shared handle pool and settings of one client
class Exchange;

// Asked during a transfer; true stops it with `Error::interrupted()`.
using StopCheck = std::function<bool()>;

class Response;

// One request under construction. The caller adds what the call needs and sends it.
class Request {
 public:
  Request(std::shared_ptr<Http> http, Method method, std::string url, std::optional<std::string> token);

  // Appends key=value to the URL's query, both form-encoded, after "?" or "&".
  Request& query(std::string_view key, std::string_view value) &;
  Request& header(std::string name, std::string value) &;
  // A JSON body, written compactly, with Content-Type "application/json".
  Request& json(const nlohmann::json& body) &;
  Request& json(const nlohmann::ordered_json& body) &;
  // A byte body with its content type.
  Request& bytes(std::string body, std::string content_type = "application/octet-stream") &;
  // An overall time-out of this request, on top of the connect and read time-outs.
  Request& timeout(std::chrono::milliseconds overall) &;
  Request& stop_when(StopCheck stop) &;

  // The same on a temporary, so that a request can be built in one expression.
  Request&& query(std::string_view key, std::string_view value) && { return std::move(query(key, value)); }
  Request&& header(std::string name, std::string value) && {
    return std::move(header(std::move(name), std::move(value)));
  }
  Request&& json(const nlohmann::json& body) && { return std::move(json(body)); }
  Request&& json(const nlohmann::ordered_json& body) && { return std::move(json(body)); }
  Request&& bytes(std::string body, std::string content_type = "application/octet-stream") && {
    return std::move(bytes(std::move(body), std::move(content_type)));
  }
  Request&& timeout(std::chrono::milliseconds overall) && { return std::move(timeout(overall)); }
  Request&& stop_when(StopCheck stop) && { return std::move(stop_when(std::move(stop))); }

  Method method() const { return method_; }
  const std::string& url() const { return url_; }
  bool has_token() const { return token_.has_value(); }

  // Sends the request and waits for the head of the final answer (redirects followed).
  // Failures are network errors; a stop is `Error::interrupted()`.
  Result<Response> send() &&;

 private:
  friend class Exchange;

  std::shared_ptr<Http> http_;
  Method method_;
  std::string url_;
  std::optional<std::string> token_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
  std::string content_type_;
  std::optional<std::chrono::milliseconds> overall_;
  StopCheck stop_;
};

// An answer whose head has arrived; its body is read on demand. Dropping a response before its
// body is read closes that connection; a fully read one goes back to the pool.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // The URL that gave this answer (after redirects).
  const std::string& url() const;
  // The first header of that name (case-insensitive), as received.
  std::optional<std::string> header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;

  // The next piece of the body as it arrives, or none at its end. A failure while receiving
  // (connection lost, read time-out) is a network error of the body kind.
  Result<std::optional<std::string>> next_chunk();
  // The whole body; more than `cap` bytes is a body error.
  Result<std::string> read_all(std::size_t cap);

 private:
  friend class Request;
  explicit Response(std::unique_ptr<Exchange> ex);
  std::unique_ptr<Exchange> ex_;
};

// Builds the shared part of a client: the handle pool, the time-outs and the proxies taken from the
// environment now.
Result<std::shared_ptr<Http>> make_http(Timeouts timeouts);

}  // namespace vesk::api
