// Small text helpers shared by several modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vesk::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);
// True when every character is Unicode white space (also for the empty text). Expects valid UTF-8.
bool all_unicode_whitespace(std::string_view s);
// Lower-case hexadecimal digits of the bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace vesk::text

namespace vesk::text {

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The text without Unicode white space at either end. Expects valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view s);

}  // namespace vesk::text
