/*
 * Trims in one forward pass that notes where the first character that isn't white space starts and
 * where the last one ends, then returns that slice of the caller's bytes without copying.
 */
#include "util/trim.hpp"

#include <utf8proc.h>

namespace vesk::text {

namespace {
bool white_space(utf8proc_int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
}  // namespace

std::string_view trim_white_space(std::string_view s) {
  // begin at s.size() means no text found yet. For " a b " the loop ends with begin 1 and end 4,
  // keeping the inner space.
  std::size_t begin = s.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (n <= 0 || !white_space(cp)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

}  // namespace vesk::text
