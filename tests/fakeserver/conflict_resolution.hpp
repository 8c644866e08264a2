// What resolving a conflict does to the fake server's store, as the real server's web interface
// does it: "computer" makes this computer's held session the item's new version (the version it
// replaces kept in the recycle bin), "server" drops
// the session, any other text keeps the session's content as a second file beside the item.
#pragma once

#include <string_view>

#include "store.hpp"
#include "sync_book.hpp"

namespace vesk::fake {

// Applies the resolution to the store and takes the conflict's session out of the book. The
// session gone or unusable leaves the store as it is.
void apply_resolution(Store& store, SyncBook& book, const ConflictRecord& conflict, std::string_view resolution);

// "name (n).ext" for n = 2, 3, ...: the first name not taken in the folder.
std::string free_name_beside(const Store& store, std::string_view folder, std::string_view name);

}  // namespace vesk::fake
