// Small helpers shared by the route files.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "fake_server.hpp"

namespace vesk::fake::routes {

// The request's body as a JSON object, or none after answering 400.
inline std::optional<nlohmann::json> json_body(const Call& call, httplib::Response& res) {
  // With exceptions turned off, malformed JSON gives a discarded value. That isn't an object
  // either, so the check below answers both cases with the same 400.
  auto body = nlohmann::json::parse(call.req.body, nullptr, false);
  if (!body.is_object()) {
    FakeServer::send_error(res, 400, "bad_request", "the body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

inline std::optional<std::string> text(const nlohmann::json& body, const char* key) {
  // The contains check has to come first: indexing a const JSON object with a missing key is
  // undefined.
  if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

// The whole text must be the number: "12" gives 12, while "", "12x", "-1" and values above 2^64-1
// give none.
inline std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// As parse_u64, but a leading minus is accepted, so "-5" gives -5.
inline std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

inline void send_refusal(httplib::Response& res, const Refusal& r) {
  FakeServer::send_error(res, r.status, r.code, r.message);
}

inline void send_item(httplib::Response& res, const Entry& e) {
  FakeServer::send_json(res, 200, {{"item", entry_json(e)}});
}

}  // namespace vesk::fake::routes
