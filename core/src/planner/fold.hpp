// Comparing names by their lower-case forms without building those forms where ASCII suffices.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::planner::detail {

// A hash of the full lower-case form of the text; texts with equal lower-case forms hash alike.
std::uint64_t lower_hash(std::string_view s);
// True when the two texts have the same full lower-case form.
bool same_lower(std::string_view a, std::string_view b);

}  // namespace vesk::planner::detail
