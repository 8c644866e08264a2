// Gathering a pair's state for a pass: the last synced rows, the local entries and the server
// rows inside the pass's scopes, the scopes widened to both ends of moves found by file identity
// or server item id, and the items that are ignored now dropped. Engine::gather runs on the run
// loop; the helpers here are its ignore test and its list trimming.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/gathered.hpp"
#include "ignore.hpp"
#include "localfs.hpp"
#include "state.hpp"

namespace vesk::engine {

// What one sweep of a pair's scopes read, the items ignored now already dropped: a move gather
// that finds nothing to move hands it on to the content gather, so a quiet pass reads the disk
// and the store once.
struct Swept {
  BaseMap base;
  LocalMap local;
  RemoteMap remote;
  std::vector<LeftOutName> left_out;
  std::vector<LeftOutName> unsyncable;
  // The places the scan couldn't read; everything at and under them is left out of the maps.
  std::vector<localfs::Unread> unread;
};

// Leaves out of the maps what lies at or under a place that couldn't be read, and the synced
// rows and server rows of the same server items (moved on the server into or out of such a
// place), with what lies under those: unknown here is not deleted here.
void leave_out_unread(BaseMap& base, LocalMap& local, RemoteMap& remote, std::span<const localfs::Unread> unread);

// True when every local file has a synced row of the same size and time: the content stage
// would hash and put off nothing, so a view of the sweep serves the content plan as it is.
bool content_settled(const Swept& swept);

// What gathering's ignore test reads besides the rules. The marker cache answers each marker
// file's place once per gathering; the folder cache whether a folder's own path holds a name
// ignored by default or a build folder, once per folder instead of once per item in it.
struct GatherContext {
  TextMap<bool> markers;
  std::filesystem::path local_path;
  const State& state;
  std::string remote_path;
  TextMap<bool> folders;
};

// The ignore test of gathering, for synced rows, server rows and local entries alike: the rules'
// test, except that a build folder's marker file counts when it lies on disk or on the server.
bool gather_entry(const IgnoreRules& rules, std::string_view rel, bool is_dir, GatherContext& ctx);

// Removes from the map every row whose rel is in `sorted` (byte order).
void retain_unlisted(BaseMap& base, std::span<const std::string> sorted);

}  // namespace vesk::engine
