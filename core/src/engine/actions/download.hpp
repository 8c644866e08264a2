// Downloads and placing files (Engine::download_file and Engine::place_file live with the Engine);
// here the choice of the unfinished downloads a pass can let go.
#pragma once

#include <atomic>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vesk {

struct Action;

namespace engine {

// SHA-256 of the part file of rel's download, read as it lies (a part file of a long name isn't
// UTF-8, so it is opened by its own name, never looked up in a listing); `stop` ends it.
Result<std::string> hash_part(const std::filesystem::path& root, std::string_view rel,
                              const std::atomic<bool>* stop = nullptr);

// The part files (by rel) at and under rel: files whose name ends in ".vesk-part", found without
// following a symbolic link. The scan leaves them out; a pass lists them here.
std::vector<std::string> find_part_files(const std::filesystem::path& root, std::string_view rel);

// The state's note that a download into the part file (by rel) began: a part file so noted is
// the engine's own even after its item moved or went on the server.
std::string part_note_key(const std::filesystem::path& root, std::string_view part_rel);

// The mark a part file carries from before its download begins (the file is made empty when
// missing). It goes where the file goes: a part file that a move of its folder here carried away
// from its note is still known as the engine's own. Best effort: some file systems keep no marks.
void mark_part(int dir, const std::string& name, std::string_view item_id);
bool marked_part(int dir, const std::string& name);

inline constexpr std::string_view kPartNameTaken = "a file here has the name of its partial download";
// Whether an item the engine didn't make lies at the name of rel's part file: one neither noted
// (`noted`: the state holds its note) nor marked is the user's, and no download may write into it.
bool part_name_taken(const std::filesystem::path& root, std::string_view rel, bool noted);

// After a download into the part file held by (dir, name): whether its folder was moved or
// deleted here meanwhile, so the file went along with it (into a folder the engine may never look
// at again). The file is then removed where it went.
bool part_carried_away(const std::filesystem::path& root, std::string_view part_rel, int dir, const std::string& name);

// The part files (by rel) that no Download or Compare of the plan will continue: a download given
// up (the item gone or moved, the file changed here) would otherwise stay on disk for good.
std::vector<std::string> stale_parts(std::span<const std::string> part_rels, std::span<const Action> actions);

}  // namespace engine
}  // namespace vesk
