// Semantic versions (semver 2.0.0) as the update endpoint sends them, ordered by precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// None for anything that isn't a semantic version: leading zeros, empty identifiers, a "v" in
// front, characters outside [0-9A-Za-z-].
std::optional<Version> parse_version(std::string_view text);

// Precedence: numbers first, then a version with a pre-release comes before the same one
// without; identifiers compare numerically when both are numbers, numbers before words.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace vesk::update
