// Text rules of the planner: the full lower-case mapping used to find names that differ only in
// case or in their Unicode form, and the check that a rel can be made on disk.
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "planner.hpp"
#include "planner/fold.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vesk::planner {

namespace {

using cp_t = utf8proc_int32_t;

bool in(cp_t c, cp_t lo, cp_t hi) { return c >= lo && c <= hi; }

// Letters with case: Lowercase, Uppercase or titlecase letters. The Other_Lowercase and
// Other_Uppercase ranges are listed by hand; utf8proc has no property for them.
bool is_cased(cp_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      break;
  }
  return c == 0xAA || c == 0xBA || in(c, 0x2B0, 0x2B8) || in(c, 0x2C0, 0x2C1) || in(c, 0x2E0, 0x2E4) ||
         c == 0x345 || c == 0x37A || c == 0x10FC || in(c, 0x1D2C, 0x1D6A) || c == 0x1D78 ||
         in(c, 0x1D9B, 0x1DBF) || c == 0x2071 || c == 0x207F || in(c, 0x2090, 0x209C) ||
         in(c, 0x2160, 0x217F) || in(c, 0x24B6, 0x24E9) || in(c, 0x2C7C, 0x2C7D) || in(c, 0xA69C, 0xA69D) ||
         c == 0xA770 || in(c, 0xA7F8, 0xA7F9) || in(c, 0xAB5C, 0xAB5F) || in(c, 0x1F130, 0x1F149) ||
         in(c, 0x1F150, 0x1F169) || in(c, 0x1F170, 0x1F189);
}

// Case_Ignorable: marks, format characters, modifiers, and the apostrophes, periods and colons
// that may sit inside a word.
bool is_case_ignorable(cp_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  switch (c) {
    case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55:
    case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      return false;
  }
}

void append_utf8(std::string& out, cp_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// A decoded character: its code point (or -1 for a byte that isn't UTF-8) and its bytes.
struct Unit {
  cp_t cp;
  std::size_t pos;
  std::size_t len;
};

// Capital sigma at i is final when a cased letter precedes it and none follows it, each
// possibly across case-ignorable characters.
bool final_sigma(const std::vector<Unit>& units, std::size_t i) {
  bool before = false;
  for (std::size_t j = i; j-- > 0;) {
    cp_t c = units[j].cp;
    if (c < 0) break;
    if (is_cased(c)) {
      before = true;
      break;
    }
    if (!is_case_ignorable(c)) break;
  }
  if (!before) return false;
  for (std::size_t j = i + 1; j < units.size(); ++j) {
    cp_t c = units[j].cp;
    if (c < 0) break;
    if (is_cased(c)) return false;
    if (!is_case_ignorable(c)) break;
  }
  return true;
}

}  // namespace

std::string lower_case(std::string_view text) {
  bool ascii = true;
  for (unsigned char ch : text) {
    if (ch >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  out.reserve(text.size());
  if (ascii) {
    for (char ch : text) out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
    return out;
  }
  std::vector<Unit> units;
  units.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    cp_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0 || cp < 0) {
      units.push_back({-1, i, 1});
      i += 1;
    } else {
      units.push_back({cp, i, static_cast<std::size_t>(n)});
      i += static_cast<std::size_t>(n);
    }
  }
  for (std::size_t k = 0; k < units.size(); ++k) {
    const Unit& u = units[k];
    if (u.cp < 0) {
      out.append(text.substr(u.pos, u.len));
    } else if (u.cp == 0x130) {
      // Capital I with dot above keeps its dot: "i" followed by a combining dot.
      out.push_back('i');
      append_utf8(out, 0x307);
    } else if (u.cp == 0x3A3) {
      append_utf8(out, final_sigma(units, k) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, utf8proc_tolower(u.cp));
    }
  }
  return out;
}

namespace detail {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = kOnes * 0x80;

// A hash of the text's bytes, eight at a time; with `lower`, ASCII capitals count as their small
// letters, and a text that isn't all ASCII gets no hash. The two agree on a text that the first
// lower-cases to the second.
std::optional<std::uint64_t> words_hash(std::string_view s, bool lower) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull * (s.size() + 1);
  for (std::size_t i = 0; i < s.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, std::min<std::size_t>(8, s.size() - i));
    if (lower) {
      if ((w & kHighBits) != 0) return std::nullopt;
      // Per byte, with no carry between bytes below 0x80: the high bit says "at least 'A'" in
      // the first sum and "past 'Z'" in the second; a capital gains 0x20.
      std::uint64_t from_a = w + kOnes * (0x80 - 'A');
      std::uint64_t past_z = w + kOnes * (0x80 - 'Z' - 1);
      w |= (from_a & ~past_z & kHighBits) >> 2;
    }
    h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 29;
  }
  // Spreads the bits so that the low ones can index a table.
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

}  // namespace

// The lower-case form in composed form: a server name spelt decomposed lands on the same file here.
std::string folded(std::string_view s) {
  std::string lower = lower_case(s);
  return text::valid_utf8(lower) ? unicode::nfc(lower) : lower;
}

std::uint64_t lower_hash(std::string_view s) {
  if (auto h = words_hash(s, true)) return *h;
  return *words_hash(folded(s), false);
}

bool same_lower(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
  }
  return folded(a) == folded(b);
}

}  // namespace detail

bool name_too_long(std::string_view rel) {
  return std::ranges::any_of(model::path_components(rel), [](auto c) { return c.size() > model::kMaxNameBytes; });
}

bool safe_rel(std::string_view rel) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = rel.find('/', start);
    std::string_view name = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return false;
    if (name.size() > model::kMaxNameBytes) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace vesk::planner
