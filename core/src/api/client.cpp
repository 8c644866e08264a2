#include "api/client.hpp"

#include <charconv>
#include <cstdint>

namespace vesk {

Result<Client> Client::create(std::string_view base, std::optional<std::string> token,
                              api::Timeouts timeouts) {
  api::install_crypto();
  VESK_ASSIGN(auto http, api::make_http(timeouts));
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return Client(std::string(base), std::move(token), std::move(http));
}

api::Request Client::req(api::Method method, std::string_view path) const {
  std::string url = base_;
  url += path;
  return api::Request(http_, method, std::move(url), token_);
}

std::string Client::sync(std::string_view path) {
  std::string out(path);
  out += path.find('?') == std::string_view::npos ? '?' : '&';
  out += "space=sync";
  return out;
}

namespace api {

Result<void> send_checked(Request request) {
  constexpr std::uint64_t kDrainCap = 64 * 1024;
  VESK_ASSIGN(auto response, std::move(request).send());
  VESK_ASSIGN(response, check_response(std::move(response)));
  const auto length = response.header("Content-Length");
  std::uint64_t n = 0;
  if (length && std::from_chars(length->data(), length->data() + length->size(), n).ec == std::errc() &&
      n <= kDrainCap) {
    for (;;) {
      auto chunk = response.next_chunk();
      if (!chunk || !*chunk) break;  // a failure here doesn't matter: the answer was a success
    }
  }
  return {};
}

Result<JsonAnswer> fetch_json(Request request) {
  VESK_ASSIGN(auto response, std::move(request).send());
  VESK_ASSIGN(response, check_response(std::move(response)));
  VESK_ASSIGN(auto body, response.read_all(kJsonBodyCap));
  auto value = json::parse(body);
  if (!value) return fail(decode_error(response.url(), value.error().display()));
  return JsonAnswer{response.url(), std::move(*value)};
}

}  // namespace api
}  // namespace vesk
