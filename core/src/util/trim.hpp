// Trimming of Unicode white space (the White_Space property), for texts the user typed.
#pragma once

#include <string_view>

namespace vesk::text {

// The text without leading and trailing white space. Bytes that aren't UTF-8 count as text.
std::string_view trim_white_space(std::string_view s);

}  // namespace vesk::text
