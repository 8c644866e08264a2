// The rules by which a folder pair's folders are accepted: the local folder made absolute and
// examined, the server folder's text normalised, and the tests of two folders overlapping.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config.hpp"
#include "util/error.hpp"

namespace vesk::supervisor {

// A new pair's local folder.
struct LocalFolder {
  std::filesystem::path path;  // as stored: absolute, without "." parts; ".." parts resolved
  std::filesystem::path real;  // with links and ".." resolved, for the overlap tests
  bool create = false;         // missing, in an existing folder: made when the pair is added
};

// Trims and makes absolute the typed local folder, examines it on disk, and refuses the state
// folder, a folder inside it and any folder that holds it.
Result<LocalFolder> local_folder(std::string_view typed, const std::filesystem::path& state_dir);
// The folder with links and ".." resolved as far as it exists; the rest as written.
std::filesystem::path real_folder(const std::filesystem::path& path);

// "/" followed by the non-empty parts of the text (split at "/" and "\", trimmed, "." dropped).
Result<std::string> remote_folder(std::string_view text);

// The comparison key of a local path: lower-cased, every "/" a "\".
std::string path_key(const std::filesystem::path& path);
// True when key a is key b or lies inside it.
bool same_or_inside(std::string_view a, std::string_view b);
// True when either folder is the other or lies inside it, regardless of letter case.
bool local_overlaps(const std::filesystem::path& a, const std::filesystem::path& b);
bool remote_overlaps(std::string_view a, std::string_view b);

// The first pair that the new folders overlap, as the error add_pair answers; the local test
// first, on the folders as written and on their real places.
Result<void> check_overlaps(const AgentConfig& config, const LocalFolder& local, std::string_view remote);

}  // namespace vesk::supervisor
