// Strict standard base64 (RFC 4648 section 4), for keys and signatures: every quirk that a
// lenient decoder forgives (missing or misplaced "=", non-zero unused bits, line breaks, the
// URL-safe alphabet) is a refusal, so one byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_update_pq::base64 {

std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
std::string encode(const std::uint8_t* data, std::size_t size);

}  // namespace vesk_update_pq::base64
