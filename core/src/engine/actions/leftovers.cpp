// Leftovers of a rename cut short: a change of letter case goes through ".{name}.vesk-rename",
// and a crash between its two steps leaves the item under that name. The ignore rules keep such
// a name from ever being uploaded or deleted; here it is put back under its name before the pair
// is scanned, or, when another item holds that name, left for the user as a problem.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "engine/actions/execute.hpp"
#include "engine/activity.hpp"
#include "engine/engine.hpp"
#include "util/dirwalk.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vesk {

namespace {

constexpr std::string_view kSuffix = ".vesk-rename";

std::string join(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

}  // namespace

namespace engine {

std::optional<std::string> rename_leftover_target(std::string_view name) {
  if (name.size() <= 1 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return std::nullopt;
  return std::string(name.substr(1, name.size() - 1 - kSuffix.size()));
}

}  // namespace engine

std::vector<std::string> Engine::restore_renames(const PairConfig& pair, std::string_view rel) {
  std::vector<std::string> left;
  const PairRt* rt = find_pair(pair.id);
  std::shared_ptr<const IgnoreRules> rules = rt ? rt->ignore : nullptr;
  if (!rules) rules = std::make_shared<const IgnoreRules>(IgnoreRules::load(pair.local_path));

  struct Folder {
    std::string rel;
    dirwalk::Fd fd;
  };
  std::vector<Folder> pending;
  {
    auto start = dirwalk::open_folder(pair.local_path, rel);
    if (!start) return left;
    dirwalk::Fd fd(::openat(start->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return left;
    pending.push_back({std::string(rel), std::move(fd)});
  }

  dirwalk::Listing listing;
  while (!pending.empty()) {
    Folder folder = std::move(pending.back());
    pending.pop_back();
    listing.clear();
    dirwalk::read_listing(folder.fd.get(), listing);
    for (const auto& entry : listing.entries) {
      std::string_view name = listing.name(entry);
      if (!text::valid_utf8(name)) continue;
      auto target = engine::rename_leftover_target(name);
      // Only folders and leftovers need a closer look; the listing's type says which most are.
      if (!target && entry.type != DT_DIR && entry.type != DT_UNKNOWN) continue;
      const char* c_name = listing.c_name(entry);
      struct ::stat st;
      if (::fstatat(folder.fd.get(), c_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;

      if (target) {
        const std::string item_rel = join(folder.rel, unicode::nfc(name));
        const bool taken = dirwalk::find_name(folder.fd.get(), *target).has_value();
        if (!taken && ::renameat2(folder.fd.get(), c_name, folder.fd.get(), target->c_str(), RENAME_NOREPLACE) == 0) {
          log(pair.id, join(folder.rel, unicode::nfc(*target)), engine::kMove,
              fmt::format("Renamed back from {} after an interrupted rename", unicode::nfc(name)));
          continue;
        }
        if (auto put = state.problem_set(pair.id, item_rel, engine::kRenameLeftover, timings.wall_ms()); !put)
          log(pair.id, item_rel, engine::kError, put.error().display());
        left.push_back(item_rel);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      std::string child = join(folder.rel, unicode::nfc(name));
      if (rules->is_ignored_entry(child, true)) continue;
      dirwalk::Fd fd(::openat(folder.fd.get(), c_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) pending.push_back({std::move(child), std::move(fd)});
    }
  }
  return left;
}

}  // namespace vesk
