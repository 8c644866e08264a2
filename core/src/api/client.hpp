// The client of the server's REST API: the server's base address, the device token and the shared
// HTTP layer. Copies are cheap and share one pool of connections, so the engine's tasks and
// threads each hold a copy of one client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/error.hpp"
#include "api/http.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vesk {

class Client {
 public:
  // Builds a client for one server and one device token (none before sign-in). Every trailing "/"
  // of the address is dropped. Fails with a network error when the HTTP layer can't be built.
  static Result<Client> create(std::string_view base, std::optional<std::string> token,
                               api::Timeouts timeouts = {});

  // Starts a request for base + path; it carries the bearer token when the client holds one.
  api::Request req(api::Method method, std::string_view path) const;

  // The path with the query "space=sync" added, after "&" when it holds a "?", else after "?".
  static std::string sync(std::string_view path);

  const std::string& base() const { return base_; }
  bool has_token() const { return token_.has_value(); }

 private:
  Client(std::string base, std::optional<std::string> token, std::shared_ptr<api::Http> http)
      : base_(std::move(base)), token_(std::move(token)), http_(std::move(http)) {}

  std::string base_;
  std::optional<std::string> token_;
  std::shared_ptr<api::Http> http_;
};

namespace api {

struct JsonAnswer {
  std::string url;
  json::Value value;
};

// Sends the request, checks its status and reads its body as one JSON value. Transport failures,
// an unreadable body and text that isn't JSON are network errors; a status outside 200..299 is
// the HTTP error of check_response.
Result<JsonAnswer> fetch_json(Request request);

// Sends the request and checks its status; the answer's body is not used. A short body that
// has a length is read off so that the connection can serve the next request.
Status send_checked(Request request);

// The same, decoded as T (T::from_json); a record that doesn't read is a network error of the
// decoding kind.
template <class T>
Result<T> call(Request request) {
  VESK_ASSIGN(auto answer, fetch_json(std::move(request)));
  auto value = T::from_json(answer.value);
  if (!value) return fail(decode_error(answer.url, value.error().display()));
  return value;
}

}  // namespace api
}  // namespace vesk
