/*
 * Builds a pair's runtime record, queues scopes on it and tells an emptied folder from an
 * unmounted drive.
 */
#include "engine/pair_runtime.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "localfs.hpp"

namespace vesk {

void PairRt::mark(Scope scope) {
  scopes.push_back(std::move(scope));
  ++marked;
}

// Puts the scopes behind those that came meanwhile and, unlike mark(), leaves `marked` as it is.
Error Engine::requeue(std::size_t index, const std::vector<Scope>& scopes) {
  auto& list = pairs.at(index).scopes;
  list.insert(list.end(), scopes.begin(), scopes.end());
  return Error::interrupted();
}

void Engine::mark_pair(std::string_view pair_id, Scope scope) {
  if (auto* p = find_pair(pair_id)) p->mark(std::move(scope));
}

namespace engine {

PairRt pair_runtime(PairConfig config) {
  PairRt rt;
  rt.ignore = std::make_shared<const IgnoreRules>(IgnoreRules::load(config.local_path));
  std::error_code ec;
  auto root = std::filesystem::canonical(config.local_path, ec);
  if (!ec) rt.root = std::move(root);
  // Moved only now: the rules and the root above are read from its local_path.
  rt.config = std::move(config);
  rt.scopes.push_back(Scope::whole());
  return rt;
}

bool folder_present(const State& state, const PairConfig& pair) {
  struct ::stat st {};
  if (::stat(pair.local_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  // A folder that can't be read counts as present, like one with content.
  if (!std::filesystem::is_empty(pair.local_path, ec) || ec) return true;
  std::string device = localfs::file_id_text(st.st_dev, 0);
  // Only the text before the first colon is kept as the device to compare.
  device.resize(device.find(':'));
  return !state.base_only_elsewhere(pair.id, device);
}

void remove_queued_pair(std::vector<std::string>& queued, std::string_view pair_id) {
  std::erase_if(queued, [&](const std::string& id) { return id == pair_id; });
}

}  // namespace engine
}  // namespace vesk
