// Comparing names by their lower-case forms in composed form (NFC), without building those forms
// where ASCII suffices.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::planner::detail {

// A hash of the composed full lower-case form of the text; texts with equal forms hash alike.
std::uint64_t lower_hash(std::string_view s);
// True when the two texts have the same composed full lower-case form.
bool same_lower(std::string_view a, std::string_view b);

}  // namespace vesk::planner::detail
