/*
 * Converts between UTF-8 and code points, and composes or lower-cases text through utf8proc. nfc
 * and to_lower first test for pure ASCII, which needs no Unicode tables; otherwise to_lower
 * decodes with code_points, maps each one and encodes it again with append.
 */
#include "util/unicode.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace vesk::unicode {

namespace {

const utf8proc_uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const utf8proc_uint8_t*>(s.data());
}

void append(std::string& out, utf8proc_int32_t cp) {
  // Four bytes hold the longest UTF-8 encoding; the call adds no terminator, so the returned count
  // sets the length.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string nfc(std::string_view s) {
  // ASCII text is already in composed form.
  if (is_ascii(s)) return std::string(s);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(bytes_of(s), static_cast<utf8proc_ssize_t>(s.size()), &out,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc_map allocates the result with malloc, so it is released with free, even if building
  // the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> hold(out, &std::free);
  if (n < 0) return std::string(s);  // only on ill-formed input, which callers rule out
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (is_ascii(s)) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  for (char32_t cp : code_points(s)) {
    // utf8proc maps case one code point to one; this is the one unconditional lower-case
    // mapping that yields two.
    if (cp == 0x130) {
      out.push_back('i');
      append(out, 0x307);
      continue;
    }
    append(out, utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
  }
  return out;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(bytes_of(s) + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0 || cp < 0) {
      // One replacement per undecodable byte, unlike text::lossy_utf8, which writes one per
      // invalid run: a final E2 82 gives two here.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(static_cast<char32_t>(cp));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::string from_code_points(std::u32string_view cps) {
  std::string out;
  // Only a lower bound: characters beyond ASCII take two to four bytes, and the string grows as
  // needed.
  out.reserve(cps.size());
  for (char32_t cp : cps) append(out, static_cast<utf8proc_int32_t>(cp));
  return out;
}

}  // namespace vesk::unicode
