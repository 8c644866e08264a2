/*
 * Walks text one UTF-8 character at a time to check, repair or trim it, and prints bytes as hex.
 * Most functions decode with utf8proc, but lossy_utf8 relies on utf8_char_len, because it needs
 * the length of each invalid run, not just an error. Trimming returns a view into the caller's
 * bytes, which must outlive it.
 */
#include "util/text.hpp"

#include <utf8proc.h>

namespace vesk::text {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0 || cp < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {
bool is_white_space(utf8proc_int32_t c) {
  // The Unicode White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
}  // namespace

bool all_unicode_whitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Ill-formed bytes make the text count as not blank.
    if (n <= 0) return false;
    if (!is_white_space(cp)) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Length of the valid UTF-8 character at the start of s, or 0 with `bad` set to how many bytes
// form the maximal invalid prefix (at least 1).
std::size_t utf8_char_len(std::string_view s, std::size_t& bad) {
  // Reads the first byte unchecked, so s must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte only. E0 and F0 raise the lower one to shut out overlong forms; ED
  // lowers the upper one to exclude surrogates, and F4 to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, so they fall through to the invalid case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) {
      // Input ended inside a character: a final E2 82 gives bad = 2, so both bytes become one
      // replacement.
      bad = i;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is left out, as it may start a character: for E2 41, bad is 1 and the
      // "A" survives.
      bad = i;
      return 0;
    }
  }
  return need;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    std::size_t n = utf8_char_len(bytes.substr(i), bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop moves on after invalid input too.
      i += bad;
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  auto first_len = [](std::string_view t, utf8proc_int32_t& cp) {
    return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(t.data()),
                            static_cast<utf8proc_ssize_t>(t.size()), &cp);
  };
  while (!s.empty()) {
    utf8proc_int32_t cp;
    auto n = first_len(s, cp);
    // An undecodable byte ends the trimming and stays in the text.
    if (n <= 0 || !is_white_space(cp)) break;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    utf8proc_int32_t cp;
    auto n = first_len(s.substr(start), cp);
    if (n <= 0 || !is_white_space(cp)) break;
    // Drops the whole character: for U+3000 (E3 80 80) the step back lands on E3 and three bytes
    // go.
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High half first: 0x3F gives "3f".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace vesk::text
