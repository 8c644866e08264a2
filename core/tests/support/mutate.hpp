// Seeded damage to valid inputs, for the tests that feed every reader of outside input garbage.
//
// Each case is made from its own generator seeded by (seed, case number), so one case replays
// alone: VESK_HOSTILE_CASE=SEED:CASE runs only that case of every group using `for_each_case`.
// A sanitizer report names the case it died in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_MUTATE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VESK_MUTATE_ASAN 1
#endif
#ifdef VESK_MUTATE_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace vesk::test {

// Bytes and pieces that have broken readers before: structure, numbers at and beyond the edges of
// their types, names that climb or hold a separator, and text that isn't UTF-8.
inline const std::vector<std::string>& hostile_pieces() {
  static const std::vector<std::string> pieces = {
      "..",
      "/",
      "\"..\"",
      "\"/\"",
      "\"../../etc/passwd\"",
      "\"/etc/passwd\"",
      "\"a/../../b\"",
      "\"\"",
      "-1",
      "-0",
      "0",
      "18446744073709551615",
      "18446744073709551616",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999999999",
      "1e999",
      "-1e999",
      "0.5",
      "1E2",
      "null",
      "true",
      "false",
      "[",
      "]",
      "{",
      "}",
      ",",
      ":",
      "\"",
      "\\",
      "\"\\u0000\"",
      "\"\\ud800\"",
      "\"\\udfff\\ud800\"",
      "\xff",
      "\xfe\xff",
      "\xc0\x80",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xe2\x82",
      std::string(1, '\0'),
      "\r",
      "\n",
      "\r\n",
      "\n\n",
      "\t",
      "\xEF\xBB\xBF",
      "[[[[[[[[[[",
      "{\"a\":{\"a\":{\"a\":",
      std::string(300, '['),
      "\"" + std::string(5000, 'a') + "\"",
      std::string(70000, 'x'),
      "%00",
      "%2e%2e%2f",
      "bytes 0-0/1",
      "bytes */*",
      "W/\"\"",
  };
  return pieces;
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // One to four edits of `base`; `others` give pieces for splicing.
  std::string operator()(std::string_view base, const std::vector<std::string>& others) {
    std::string s(base);
    const std::size_t edits = 1 + below(4);
    for (std::size_t e = 0; e < edits; ++e) edit(s, others);
    return s;
  }

 private:
  void edit(std::string& s, const std::vector<std::string>& others) {
    const auto& pieces = hostile_pieces();
    const std::size_t at = below(s.size() + 1);
    switch (below(9)) {
      case 0:  // a flipped bit
        if (!s.empty()) s[at % s.size()] = static_cast<char>(s[at % s.size()] ^ (1 << below(8)));
        break;
      case 1:  // cut short
        s.resize(at);
        break;
      case 2: {  // a piece left out
        const std::size_t len = below(s.size() - at + 1);
        s.erase(at, len);
        break;
      }
      case 3: {  // a piece said twice
        const std::size_t len = below(std::min<std::size_t>(s.size() - at, 64) + 1);
        s.insert(at, s.substr(at, len));
        break;
      }
      case 4: {  // the head of this one, the tail of another
        if (others.empty()) break;
        const std::string& o = others[below(others.size())];
        s = s.substr(0, at) + o.substr(below(o.size() + 1));
        break;
      }
      case 5:  // a hostile piece put in
        s.insert(at, pieces[below(pieces.size())]);
        break;
      case 6: {  // a hostile piece in place of a number
        const auto digit = s.find_first_of("0123456789", at);
        if (digit == std::string::npos) break;
        const auto end = s.find_first_not_of("0123456789", digit);
        static const char* const kNumbers[] = {"-1",
                                               "18446744073709551615",
                                               "18446744073709551616",
                                               "9223372036854775808",
                                               "-9223372036854775809",
                                               "1e999",
                                               "1.5",
                                               "4294967296",
                                               "0"};
        s.replace(digit, (end == std::string::npos ? s.size() : end) - digit,
                  kNumbers[below(std::size(kNumbers))]);
        break;
      }
      case 7: {  // a hostile text in place of a quoted one
        const auto open = s.find('"', at);
        if (open == std::string::npos) break;
        const auto close = s.find('"', open + 1);
        if (close == std::string::npos) break;
        static const char* const kTexts[] = {"..",      "/",         "",     ".",
                                             "../..",   "a/../../b", "/..",  "\\u0000",
                                             "\\ud800", "\xff\xfe",  "a\nb", "../../../../../../tmp/x"};
        s.replace(open + 1, close - open - 1, kTexts[below(std::size(kTexts))]);
        break;
      }
      default:  // one random byte
        if (!s.empty()) s[at % s.size()] = static_cast<char>(below(256));
        break;
    }
  }

  std::mt19937_64 rng_;
};

// The text of the case that is running, for a sanitizer's report.
inline std::string& running_case() {
  static std::string text;
  return text;
}

#ifdef VESK_MUTATE_ASAN
inline void report_running_case() {
  std::fprintf(stderr, "hostile input case running: %s\n", running_case().c_str());
}
#endif

// Calls `run` with `count` damaged forms of the samples (each case damages one sample, taken in
// turn), and first with every sample cut at every length when `cuts` is set. Failures name the
// seed and the case so it can be replayed alone.
inline void for_each_case(std::string_view group, std::uint64_t seed, std::size_t count,
                          const std::vector<std::string>& samples,
                          const std::function<void(const std::string&)>& run, bool cuts = true) {
#ifdef VESK_MUTATE_ASAN
  static const bool hooked = [] {
    __sanitizer_set_death_callback(report_running_case);
    return true;
  }();
  (void)hooked;
#endif
  std::optional<std::size_t> only;
  if (const char* one = std::getenv("VESK_HOSTILE_CASE"); one != nullptr) {
    std::string_view v(one);
    const auto colon = v.find(':');
    if (colon == std::string_view::npos ||
        std::strtoull(std::string(v.substr(0, colon)).c_str(), nullptr, 10) != seed)
      return;
    only = std::strtoull(std::string(v.substr(colon + 1)).c_str(), nullptr, 10);
  }
  auto show = [](const std::string& input) {
    std::string out;
    for (unsigned char c : input.substr(0, 160)) {
      if (c >= 32 && c < 127 && c != '\\') {
        out += static_cast<char>(c);
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      }
    }
    if (input.size() > 160) out += "... (" + std::to_string(input.size()) + " bytes)";
    return out;
  };
  auto one_case = [&](const std::string& label, const std::string& input) {
    running_case() = std::string(group) + " " + label;
    SCOPED_TRACE(running_case() + ": " + show(input));
    run(input);
  };
  if (cuts && !only) {
    for (std::size_t s = 0; s < samples.size(); ++s) {
      for (std::size_t len = 0; len < samples[s].size(); ++len) {
        one_case("sample " + std::to_string(s) + " cut at " + std::to_string(len), samples[s].substr(0, len));
      }
    }
  }
  for (std::size_t c = 0; c < count; ++c) {
    if (only && *only != c) continue;
    Mutator m(seed * 1'000'003 + c);
    const std::string& base = samples[c % samples.size()];
    one_case("seed " + std::to_string(seed) + " case " + std::to_string(c) + " of " + std::to_string(count) +
                 " (replay: VESK_HOSTILE_CASE=" + std::to_string(seed) + ":" + std::to_string(c) + ")",
             m(base, samples));
    if (::testing::Test::HasFatalFailure()) return;
  }
  running_case().clear();
}

}  // namespace vesk::test
