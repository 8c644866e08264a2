// The context texts of the actions' local file operations, shown before the system's reason.
#pragma once

#include <string>
#include <string_view>

namespace vesk::engine {

// Moving the local file that an arriving download (or local copy) replaces to the trash.
std::string trashing_old_context(std::string_view rel);
// A local move.
std::string renaming_context(std::string_view from, std::string_view to);
// Moving a local item to the trash.
std::string trashing_context(std::string_view rel);

}  // namespace vesk::engine
