// The remote folder browser: the folders directly inside a server folder, each with the names of
// the other computers that sync it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "model.hpp"
#include "supervisor.hpp"

namespace vesk::supervisor {

// The listing's folders whose names don't begin with ".", with the other devices that sync each
// (not this computer), sorted by their lower-case names.
std::vector<RemoteFolder> remote_folders(std::vector<Entry> listing, const std::vector<SyncDevice>& devices,
                                         std::string_view device_id);
// True when one of the device's pairs syncs the path, ignoring ASCII letter case.
bool device_syncs_path(const SyncDevice& device, std::string_view path);

}  // namespace vesk::supervisor
