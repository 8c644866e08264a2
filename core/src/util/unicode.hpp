// Unicode helpers for file names: composition (NFC), the full lower-case mapping, and code points.
// Every function expects well-formed UTF-8 (check with text::valid_utf8 first).
#pragma once

#include <string>
#include <string_view>

namespace vesk::unicode {

bool is_ascii(std::string_view s);
// The canonical composition (NFC) of the text.
std::string nfc(std::string_view s);
// The full, context-free lower-case mapping (U+0130 becomes "i" and U+0307, as in SpecialCasing).
std::string to_lower(std::string_view s);
// The Unicode scalar values of the text.
std::u32string code_points(std::string_view s);
std::string from_code_points(std::u32string_view cps);

}  // namespace vesk::unicode
