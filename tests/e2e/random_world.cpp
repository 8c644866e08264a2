/*
 * Drives seeded random edits on the local folders and the fake server of several pairs, and books
 * what each edit did. Every content written is entered in contents_ with a flag saying whether it
 * must still be found at the end; overwriting or deleting it clears the flag, and a failed write
 * removes the entry. local_op and server_op choose an edit, do it through the write, drop and
 * remove helpers, then record the paths in touched_ and a line in the log. The engine works on the
 * same folders meanwhile, so the helpers book what they really found. new_round clears the
 * per-round records, while contents_ lasts for the run.
 */
#include "random_world.hpp"

#include "ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace vesk::e2e {

namespace fs = std::filesystem;

namespace {

// The modification time to set (ms since the epoch), the access time left as it is.
struct MtimeOnly {
  // In the order futimens and utimensat take them: access time first, then modification time.
  timespec times[2];
  // Needs ms >= 0, as a negative remainder would give an invalid tv_nsec. For 1'700'000'001'234 it
  // sets 1'700'000'001 seconds and 234'000'000 nanoseconds.
  explicit MtimeOnly(std::int64_t ms) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = ms / 1000;
    times[1].tv_nsec = (ms % 1000) * 1'000'000;
  }
};

// So few names that edits on both sides keep meeting at the same paths. Note.txt and note.txt,
// like Sub and sub below, differ in case alone.
constexpr std::string_view kFileNames[] = {"a.txt", "b.txt", "c.md", "Note.txt", "note.txt", "data.bin", "e", "f.log"};
constexpr std::string_view kDirNames[] = {"d1", "d2", "Sub", "sub", "deep"};

// A file that is missing or can't be opened reads as an empty string, not as an error, so callers
// may poll with it or read a path that has just gone.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pair's own folder is the empty path, so a name in it gets no leading slash: "" and "a.txt"
// give "a.txt", "d1" and "a.txt" give "d1/a.txt".
std::string join(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

// Gives "d1/d2" for "d1/d2/e", and the empty path, the pair's own folder, for "e".
std::string parent_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string name_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// Changes the first letter alone: "a.txt" becomes "A.txt". A name without letters comes back as it
// was, so callers can get the same path again.
std::string flip_case(std::string name) {
  for (char& c : name) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                      : static_cast<char>(std::toupper(c));
      break;
    }
  }
  return name;
}

}  // namespace

// Takes a pair id and a path seen earlier, and carries the path through the recorded server moves.
// They apply in the order they happened, each to the result of the last: after d1 -> d2 and d2 ->
// deep, "d1/a.txt" ends as "deep/a.txt". Paths are compared without case.
std::pair<std::string, std::string> World::Places::followed(std::pair<std::string, std::string> seen) const {
  for (const auto& m : moved_there) {
    if (m.pair != seen.first) continue;
    const std::string rel = lower(seen.second), top = lower(m.from);
    if (rel == top) {
      seen.second = m.to;
    } else if (rel.starts_with(top + "/")) {
      // The tail is cut from the path as seen, so it keeps its case. Lowering changes no lengths,
      // so top.size() is also the length of the moved prefix in it.
      seen.second = m.to + seen.second.substr(top.size());
    }
  }
  return seen;
}

// Works byte by byte and keeps the length, which followed relies on. The cast to unsigned char is
// needed because tolower is undefined for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True when one path is the other or lies beneath it; the empty path is related to everything. The
// slash test keeps siblings apart: "d1" is related to "d1/e" but not to "d10". Case counts here,
// so callers lower the paths first where it should not.
bool related(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return true;
  if (a == b) return true;
  if (a.size() > b.size()) std::swap(a, b);
  // b is strictly longer whenever starts_with holds, as equal paths have returned already, so the
  // index is in range.
  return b.starts_with(a) && b[a.size()] == '/';
}

World::World(std::uint64_t seed, Harness& harness, std::vector<RandomPair> pairs, fs::path sentinel)
    : seed_(seed), rng_(seed), h_(harness), pairs_(std::move(pairs)), sentinel_(std::move(sentinel)) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Ten days back. The times handed out climb from here by one second per count, so they stay in
  // the past for the first 864'000 counts.
  old_base_ms_ = now - 10LL * 24 * 3600 * 1000;
}

bool World::chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

// Gives 0 for an empty range without drawing, so a caller must rule out an empty list before using
// the result as an index.
std::size_t World::pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

// The id must belong to one of the pairs: the search result is dereferenced without a test for the
// end.
const RandomPair& World::pair(std::string_view id) const {
  return *std::find_if(pairs_.begin(), pairs_.end(), [&](const RandomPair& p) { return p.id == id; });
}

// Adds to both lists at once, so that an operation and its time, in ms since made_, share an
// index.
void World::log(std::string line) {
  ops_.push_back(std::move(line));
  op_ms_.push_back(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made_).count());
}

// Makes a content and enters it in contents_ before it is written anywhere; put_server and
// write_local take the entry out again if the write fails. Size 0 means a random size: 70'000 to
// 269'999 bytes in 8 of 100 cases, otherwise 20 to 3'019.
std::string World::fresh_content(const RandomPair& pair, bool server_side, std::size_t size) {
  // Mostly small; now and then past the size a local copy or a multipart upload needs.
  if (size == 0) size = chance(0.08) ? 70'000 + pick(200'000) : 20 + pick(3'000);
  // The counter makes each content unique. contents_ is keyed by the bytes, so two equal contents
  // would share one flag.
  std::string c = "vesk-e2e seed " + std::to_string(seed_) + " write " + std::to_string(++counter_) + " " +
                  (server_side ? "server " : "local ") + pair.id + "\n";
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789\n";
  while (c.size() < size) c += kAlphabet[pick(kAlphabet.size())];
  // The first line stays whole even when size is shorter. With seed 7, write 12 and a local pair
  // named "p" it takes 33 bytes, so a size of 20 still gives 33.
  c.resize(std::max(size, c.find('\n') + 1));
  // A backup pair's server edits may be overwritten by this computer's files.
  contents_[c] = !(server_side && pair.mode == Mode::Backup);
  if (server_side && pair.mode == Mode::Backup) backup_server_.insert(c);
  return c;
}

// Expects c to be in contents_ already. An empty result means that nothing was written and that c
// is forgotten, so callers need no cleanup of their own.
std::optional<fake::Store::Written> World::put_server(std::string_view path, const std::string& c, std::int64_t mtime) {
  auto put = h_.server().store().write_file(path, c, mtime);
  // Never written (its folder is a file by now, say): nothing to find at the end.
  if (!put) {
    contents_.erase(c);
    backup_server_.erase(c);
    return put;
  }
  // What the write replaced is what went, wherever the engine moved the file the run found at
  // this path, and whatever the engine put here since.
  if (put->replaced) server_replaced(*put->replaced);
  return put;
}

// Writes a fresh content over whatever file is at rel, or makes one there, and records the new
// version only once the store has taken it.
bool World::overwrite_server(const RandomPair& pair, const std::string& rel, std::int64_t mtime) {
  if (!put_server(server_path(pair, rel), fresh_content(pair, true), mtime)) return false;
  new_version_there(pair, rel);
  return true;
}

void World::new_version_there(const RandomPair& pair, const std::string& rel) {
  // A new version whether or not the server held a file there: a synced file the engine kept
  // here through a problem (a kind change there, say) takes it in place.
  places_.replaced_there.emplace(pair.id, lower(rel));
}

// Gives a time in the past, one second later for each count, or -1 to leave the file with the time
// of its writing. The counter is shared with the contents, so the times of successive files can
// lie several seconds apart.
std::int64_t World::next_mtime_ms() {
  ++counter_;
  if (chance(0.15)) return -1;  // fresh: "still being written" gets exercised
  return old_base_ms_ + static_cast<std::int64_t>(counter_) * 1'000;
}

// Returns true only if the whole content landed in a file that still has a name. The content must
// be in contents_ beforehand; on failure it is taken out, as nobody can be asked to find it.
// O_NOFOLLOW makes the open fail on a symbolic link, so a write can't pass through one to the
// sentinel.
bool World::write_local(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Written in place through one descriptor, so what it overwrites is what it read (the engine
  // may have put a download there since drop_local looked).
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    contents_.erase(content);
    return false;
  }
  // Read before the truncation below, which destroys it. The bytes found here, not those a caller
  // saw earlier, are booked as overwritten.
  std::string old;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    old.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  // Without this a shorter content would leave the tail of the old one behind it.
  bool written = ::ftruncate(fd, 0) == 0;
  for (std::size_t at = 0; written && at < content.size();) {
    // A write may take only part of the bytes, so the loop goes on from where the last one
    // stopped. A result of zero or less counts as failure.
    const ssize_t n = ::pwrite(fd, content.data() + at, content.size() - at, static_cast<off_t>(at));
    written = n > 0;
    if (written) at += static_cast<std::size_t>(n);
  }
  // Asked for even after a failed write, so the random sequence and the counter advance the same
  // way in both cases.
  const auto ms = next_mtime_ms();
  if (written && ms >= 0) {
    ::futimens(fd, MtimeOnly(ms).times);
  }
  // Replaced meanwhile (a download put in place over it): this write landed nowhere and overwrote
  // nothing. Moved meanwhile (the engine following a rename, or its trash): it landed there.
  struct ::stat mine {};
  // A link count of zero means that the name was removed or given to another file while this
  // descriptor was open. It has to be asked before the close.
  const bool landed = ::fstat(fd, &mine) == 0 && mine.st_nlink > 0;
  ::close(fd);
  if (!written || !landed) {
    contents_.erase(content);
    return false;
  }
  if (auto it = contents_.find(old); it != contents_.end()) it->second = false;
  places_.gone_here.insert(old);
  return true;
}

// Unlike next_mtime_ms this always sets a past time, a new one at each call, so the time changes
// while the bytes don't.
void World::touch_file(const fs::path& path) {
  const auto ms = old_base_ms_ + static_cast<std::int64_t>(++counter_) * 1'000;
  ::utimensat(AT_FDCWD, path.c_str(), MtimeOnly(ms).times, 0);
}

// Books every regular file at or beneath path as gone from this computer. It reads the bytes from
// disk, so it must run before the overwrite or removal. With deleted set they also count as
// deleted, not merely replaced. A missing path books nothing, and symbolic links are passed over.
void World::drop_local(const fs::path& path, bool deleted) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || fs::is_symlink(st)) return;
  auto drop = [&](const std::string& content) {
    // Bytes that aren't in contents_ have no flag to clear, but are still noted as gone from here.
    if (auto it = contents_.find(content); it != contents_.end()) it->second = false;
    places_.gone_here.insert(content);
    if (deleted) places_.deleted_here.insert(content);
  };
  if (fs::is_regular_file(st)) {
    drop(read_file(path));
  } else if (fs::is_directory(st)) {
    // The iterator doesn't descend into linked folders, so the sentinel's files are not booked. An
    // error ends the walk with what was booked so far.
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file() && !it->is_symlink()) drop(read_file(it->path()));
    }
  }
}

// Meant for a content that has just landed at rel; callers skip it when write_local fails.
void World::note_ignored_here(const RandomPair& pair, const std::string& rel, const std::string& content) {
  if (IgnoreRules::load(root(pair)).is_ignored(rel, false)) places_.ignored_here.insert(content);
}

// Takes the contents at or beneath rel off the ignored list of one side, as they are about to
// leave the folder the rules ignore. It finds them by their present path, so it must run before
// the move. A path such as "d1" returns at once; "cache/skip.txt" goes on.
void World::unignore_under(const RandomPair& pair, const std::string& rel, bool here) {
  if (!related(lower(rel), "cache")) return;
  if (here) {
    for (const auto& [r, item] : local_snapshot(pair)) {
      if (related(rel, r)) places_.ignored_here.erase(item.content);
    }
  } else {
    for (const auto& [r, item] : server_snapshot(pair)) {
      if (related(rel, r)) places_.ignored_there.erase(item.content);
    }
  }
}

// Clears the touched paths, moves and replacements of the last round. The sets of contents in
// places_ and the flags in contents_ stay. Pairs whose rules were written before this call become
// open to server writes in the ignored folder.
void World::new_round() {
  touched_ = {};
  places_.moved_there.clear();
  places_.replaced_there.clear();
  // Rules written a round ago are known to the engine by now.
  rules_known_ = ignore_written_;
}

// Notes which contents are on each side now. A part file is left out because it may hold half a
// download. Here one path is kept per content, so a later sighting replaces an earlier one; for
// the server only the content is kept.
void World::look() {
  for (const auto& pair : pairs_) {
    for (const auto& [rel, item] : local_snapshot(pair)) {
      if (!item.dir && rel.find(".vesk-part") == std::string::npos) places_.seen_here[item.content] = {pair.id, rel};
    }
    for (const auto& [rel, item] : server_snapshot(pair)) {
      if (!item.dir) places_.seen_on_server.insert(item.content);
    }
  }
}

// Removing a folder takes its files along, and the store hands back the content of each. Those are
// booked, so a file the engine added a moment before isn't missed.
bool World::remove_server(const Entry& seen) {
  auto gone = h_.server().store().remove(seen.id);
  if (!gone) return false;
  for (const auto& content : *gone) server_replaced(content);
  return true;
}

// Used for deletion as well as overwriting on the server: the content need no longer be found, and
// is noted as gone from there.
void World::server_replaced(const std::string& content) {
  if (auto it = contents_.find(content); it != contents_.end()) it->second = false;
  places_.gone_there.insert(content);
}

// The paths of one operation stay together as one group, so the two ends of a move can be seen to
// belong together. They are kept in lower case.
void World::touch_local(const RandomPair& pair, std::vector<std::string> rels) {
  for (auto& r : rels) r = lower(r);
  touched_.local[pair.id].push_back(std::move(rels));
}

// Appended in the order of the moves, which followed depends on.
void World::moved_there(const RandomPair& pair, const std::string& from, const std::string& to) {
  places_.moved_there.push_back({pair.id, from, to});
}

void World::touch_server(const RandomPair& pair, std::vector<std::string> rels) {
  for (auto& r : rels) r = lower(r);
  touched_.server[pair.id].push_back(std::move(rels));
}

std::string World::random_name(bool dir) {
  if (dir) return std::string(kDirNames[pick(std::size(kDirNames))]);
  return std::string(kFileNames[pick(std::size(kFileNames))]);
}

// An empty rel names the pair's own folder, without a trailing slash.
std::string World::server_path(const RandomPair& pair, std::string_view rel) const {
  return rel.empty() ? pair.remote : pair.remote + "/" + std::string(rel);
}

// kind 0 gives files and folders, 1 files, 2 folders. For folders the first entry is the empty
// path, the pair's own folder, so that list is never empty and picking from it can place an item
// at the top.
std::vector<std::string> World::local_items(const RandomPair& pair, int kind) const {
  std::vector<std::string> out;
  if (kind != 1) out.emplace_back();
  for (const auto& [rel, item] : local_snapshot(pair)) {
    // The engine's own part and rename files are no user's.
    if (rel == ".veskignore" || rel.find(".vesk-part") != std::string::npos || rel.find(".vesk-rename") != std::string::npos)
      continue;
    if (kind == 0 || (kind == 1 && !item.dir) || (kind == 2 && item.dir)) out.push_back(rel);
  }
  // Takes the pair's own folder out again, since it must not be moved, renamed or deleted.
  if (kind == 0) out.erase(out.begin());
  return out;
}

// Same kinds as local_items, and the same empty first entry in a list of folders.
std::vector<std::string> World::server_items(const RandomPair& pair, int kind) const {
  std::vector<std::string> out;
  if (kind != 1) out.emplace_back();
  for (const auto& [rel, item] : server_snapshot(pair)) {
    if (rel == ".veskignore") continue;  // changes to the rules are this computer's
    if (kind == 0 || (kind == 1 && !item.dir) || (kind == 2 && item.dir)) out.push_back(rel);
  }
  if (kind == 0) out.erase(out.begin());
  return out;
}

// Reads every file's content from disk. The engine may be at work during the walk, so the result
// isn't one moment's state, and an error part way leaves a shorter result.
Snapshot World::local_snapshot(const RandomPair& pair) const {
  Snapshot out;
  const fs::path root = h_.local(pair.id);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).string();
    // Has to come before the folder test, which follows links and would list a linked folder as a
    // real one.
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      out[rel] = SnapItem{true, {}};
    } else if (it->is_regular_file()) {
      out[rel] = SnapItem{false, read_file(it->path())};
    }
  }
  return out;
}

Snapshot World::server_snapshot(const RandomPair& pair) const {
  Snapshot out;
  // The tree marks a folder by a slash at the end of its name. It is cut off so that paths compare
  // equal to those of local_snapshot.
  for (auto& [rel, content] : h_.server_tree(pair.remote)) {
    if (rel.ends_with('/')) {
      out[rel.substr(0, rel.size() - 1)] = SnapItem{true, {}};
    } else {
      out[rel] = SnapItem{false, content.value_or("")};
    }
  }
  return out;
}

// The contents whose flag is still set: nothing this run did has overwritten or deleted them.
std::vector<std::string> World::required() const {
  std::vector<std::string> out;
  for (const auto& [c, needed] : contents_) {
    if (needed) out.push_back(c);
  }
  return out;
}

// Does at most one operation. An attempt that can't be carried out, such as a move onto an
// existing item, returns without a log line. Without files it always creates one, so the later
// branches may pick from files; dirs holds at least the pair's own folder.
void World::local_op(const RandomPair& pair) {
  const fs::path root = h_.local(pair.id);
  const auto files = local_items(pair, 1);
  const auto dirs = local_items(pair, 2);
  std::error_code ec;
  if (ignore_written_.contains(pair.id) && chance(0.08)) {  // a file where the rules ignore it
    const std::string rel = "cache/" + random_name(false);
    // Asks about the item itself, not a link's target, so even a dangling link counts as taken.
    if (fs::exists(fs::symlink_status(root / rel, ec))) return;
    const std::string content = fresh_content(pair, false);
    if (write_local(root / rel, content)) note_ignored_here(pair, rel, content);
    touch_local(pair, {rel});
    log("local " + pair.id + " write " + rel + " (ignored unless kept)");
    return;
  }
  // The bounds are running totals: a draw of 42 fails "< 40" and passes "< 45", so appending gets
  // 5 draws in 100.
  const int what = static_cast<int>(pick(100));
  if (what < 25 || files.empty()) {  // create, sometimes in a new folder
    local_create(pair);
  } else if (what < 33) {  // an edit that keeps the size
    same_size_edit(pair);
  } else if (what < 40) {  // edit
    const auto& rel = files[pick(files.size())];
    // Must come before the write, while the old bytes are still there to read.
    drop_local(root / rel);
    write_local(root / rel, fresh_content(pair, false));
    touch_local(pair, {rel});
    log("local " + pair.id + " edit " + rel);
  } else if (what < 45) {  // append: the old bytes with a unique tail
    const auto& rel = files[pick(files.size())];
    const std::string old = read_file(root / rel);
    drop_local(root / rel);
    std::string c = old + "append " + std::to_string(++counter_) + " seed " + std::to_string(seed_) + "\n";
    // Entered by hand, because this content isn't made by fresh_content. The old content is no
    // longer required on its own, though its bytes begin the new one.
    contents_[c] = true;
    write_local(root / rel, c);
    touch_local(pair, {rel});
    log("local " + pair.id + " append " + rel);
  } else if (what < 49) {  // truncate to a short new content
    const auto& rel = files[pick(files.size())];
    drop_local(root / rel);
    // Shorter than anything fresh_content makes: with count 12 and seed 7 it is 16 bytes.
    std::string c = "short " + std::to_string(++counter_) + " seed " + std::to_string(seed_) + "\n";
    contents_[c] = true;
    write_local(root / rel, c);
    touch_local(pair, {rel});
    log("local " + pair.id + " truncate " + rel);
  } else if (what < 53) {  // touch
    const auto& rel = files[pick(files.size())];
    touch_file(root / rel);
    log("local " + pair.id + " touch " + rel);
  } else if (what < 63) {  // delete a file or a folder
    const bool folder = dirs.size() > 1 && chance(0.3);
    // Index 0 is the pair's own folder, so it is skipped: with three entries the index is 1 or 2.
    const auto rel = folder ? dirs[1 + pick(dirs.size() - 1)] : files[pick(files.size())];
    drop_local(root / rel, true);
    fs::remove_all(root / rel, ec);
    touch_local(pair, {rel});
    log("local " + pair.id + " delete " + rel);
  } else if (what < 78) {  // move or rename, across folders too
    auto all = local_items(pair, 0);
    if (all.empty()) return;
    const auto from = all[pick(all.size())];
    const auto to_dir = dirs[pick(dirs.size())];
    const bool is_dir = fs::is_directory(fs::symlink_status(root / from, ec));
    const auto to = join(to_dir, chance(0.5) ? name_of(from) : random_name(is_dir));
    // Keeps a folder from moving into itself, as "d1" to "d1/d2" would, and stops the rename from
    // replacing an existing file, whose content would then go unbooked.
    if (related(from, to) || fs::exists(fs::symlink_status(root / to, ec))) return;
    unignore_under(pair, from, true);
    fs::rename(root / from, root / to, ec);
    if (ec) return;
    touch_local(pair, {from, to});
    moved_here(pair, from, to);
    // When both folder and name change, the path with the new folder and the old name is recorded
    // too. A move from "d1/a.txt" to "d2/b.txt" gives "d2/a.txt", where the item would be if it
    // were moved first and renamed after.
    if (parent_of(from) != parent_of(to) && name_of(from) != name_of(to))
      touched_.midway[pair.id].emplace_back(join(parent_of(to), name_of(from)), to);
    log("local " + pair.id + " move " + from + " -> " + to);
  } else if (what < 82) {  // case-only rename
    auto all = local_items(pair, 0);
    if (all.empty()) return;
    const auto from = all[pick(all.size())];
    const auto to = join(parent_of(from), flip_case(name_of(from)));
    // A name without letters leaves nothing to rename. The second test also ends the operation on
    // a file system that ignores case, where the new name already finds the item.
    if (to == from || fs::exists(fs::symlink_status(root / to, ec))) return;
    unignore_under(pair, from, true);
    fs::rename(root / from, root / to, ec);
    if (ec) return;
    // One path covers both names, since touch_local lowers them to the same text.
    touch_local(pair, {from});
    moved_here(pair, from, to);
    log("local " + pair.id + " case-rename " + from + " -> " + to);
  } else if (what < 88) {  // kind change
    auto all = local_items(pair, 0);
    if (all.empty()) return;
    const auto rel = all[pick(all.size())];
    // Asked before the removal, after which the kind can't be told.
    const bool was_dir = fs::is_directory(fs::symlink_status(root / rel, ec));
    drop_local(root / rel, true);
    fs::remove_all(root / rel, ec);
    if (was_dir) {
      write_local(root / rel, fresh_content(pair, false));
    } else {
      fs::create_directories(root / rel, ec);
      // The new folder gets a file, so there is content to follow through the change as well.
      write_local(root / rel / random_name(false), fresh_content(pair, false));
    }
    touch_local(pair, {rel});
    log("local " + pair.id + " kind-change " + rel + (was_dir ? " dir->file" : " file->dir"));
  } else if (what < 92) {  // a symbolic link out of the pair
    // The count gives each link a new name. Nothing is added to touched_, as the snapshots pass
    // links over.
    const auto rel = join(dirs[pick(dirs.size())], "link" + std::to_string(++counter_));
    fs::create_directory_symlink(sentinel_, root / rel, ec);
    log("local " + pair.id + " symlink " + rel);
  } else if (what < 94 && !ignore_written_.contains(pair.id)) {
    // Once per pair: after that, draws of 92 and 93 go to the same-size edit below.
    write_rules(pair);
  } else if (what < 97) {  // an edit that keeps the size
    same_size_edit(pair);
  } else {  // another edit, fresh
    const auto& rel = files[pick(files.size())];
    drop_local(root / rel);
    write_local(root / rel, fresh_content(pair, false));
    touch_local(pair, {rel});
    log("local " + pair.id + " edit " + rel);
  }
}

void World::write_rules(const RandomPair& pair) {
  // Rules that ignore a folder and bring one file of it back.
  const fs::path root = h_.local(pair.id);
  ignore_written_.insert(pair.id);
  const std::string rules = "cache/\n!cache/keep.txt\n";
  // The rules file has to be found at the end like any other content.
  contents_[rules] = true;
  write_local(root / ".veskignore", rules);
  write_local(root / "cache/keep.txt", fresh_content(pair, false));
  // Made in the same moment as the rules that ignore it: it must never reach the server.
  const std::string skipped = fresh_content(pair, false);
  // Noted only if it landed, as write_local has otherwise forgotten the content.
  if (write_local(root / "cache/skip.txt", skipped)) places_.ignored_here.insert(skipped);
  touched_.unsure_pairs.insert(pair.id);
  touch_local(pair, {"cache"});
  log("local " + pair.id + " veskignore cache/ !cache/keep.txt");
}

void World::local_create(const RandomPair& pair) {
  const fs::path root = h_.local(pair.id);
  const auto dirs = local_items(pair, 2);
  std::error_code ec;
  std::string dir = dirs[pick(dirs.size())];
  // A level is added only beneath a folder with fewer than two slashes: "d1/d2" may become
  // "d1/d2/deep", which gets no more. write_local makes the new folder.
  if (chance(0.3) && std::count(dir.begin(), dir.end(), '/') < 2) dir = join(dir, random_name(true));
  const std::string rel = join(dir, random_name(false));
  // A file can't be written over a folder. A file already at this path is simply overwritten,
  // which is why it is dropped next.
  if (fs::is_directory(fs::symlink_status(root / rel, ec))) return;
  drop_local(root / rel);
  const std::string content = fresh_content(pair, false);
  if (write_local(root / rel, content)) note_ignored_here(pair, rel, content);
  touch_local(pair, {rel});
  log("local " + pair.id + " write " + rel);
}

// Edits one file twice in a row. With upload given, the second edit is made while the upload of
// the first is held, if one comes; with null the edits just follow each other. The second drop
// books the first content as overwritten, so only the second stays required.
void World::sent_edit(const RandomPair& pair, const Held* upload) {
  const fs::path root = h_.local(pair.id);
  const IgnoreRules rules = IgnoreRules::load(root);
  std::vector<std::string> files;
  for (const auto& rel : local_items(pair, 1)) {
    // An ignored file would not be sent, so no upload of it would come to be held.
    if (!rules.is_ignored(rel, false)) files.push_back(rel);
  }
  if (files.empty()) return;
  const auto rel = files[pick(files.size())];
  // Armed before the write, since the engine may start the upload as soon as the file changes.
  if (upload) upload->arm(rel);
  drop_local(root / rel);
  if (!write_local(root / rel, fresh_content(pair, false))) return;
  // Must be asked between the two edits, or the second would not fall within the upload.
  const bool held = upload && upload->reached();
  drop_local(root / rel);
  write_local(root / rel, fresh_content(pair, false));
  touch_local(pair, {rel});
  log("local " + pair.id + " edit " + rel + ", then again" +
      (!upload ? "" : held ? " while its upload is held" : " (no upload came to hold)"));
}

void World::same_size_edit(const RandomPair& pair) {
  // In place, through the same file, with new bytes of the old length: only the time (or, with
  // the old time put back, nothing the engine trusts) tells the change.
  const fs::path root = h_.local(pair.id);
  std::vector<std::string> candidates;
  for (const auto& rel : local_items(pair, 1)) {
    std::error_code ec;
    // At least 120 bytes leave room for the first line of a fresh content, which is not cut to fit
    // a smaller size. On an error file_size returns a huge number that passes the comparison, so
    // ec is tested after it.
    if (fs::file_size(root / rel, ec) >= 120 && !ec) candidates.push_back(rel);
  }
  if (candidates.empty()) return;
  const auto rel = candidates[pick(candidates.size())];
  struct ::stat before {};
  // Taken before the write, which changes the time; both the size and the old time are needed
  // below.
  if (::lstat((root / rel).c_str(), &before) != 0) return;
  const std::string content = fresh_content(pair, false, static_cast<std::size_t>(before.st_size));
  drop_local(root / rel);
  const bool keep_time = chance(0.25);
  if (!write_local(root / rel, content)) return;
  if (keep_time) {
    const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ::utimensat(AT_FDCWD, (root / rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
    // Size and modification time are those of the old content, so these bytes are noted as a
    // change that may go unnoticed.
    places_.stealthy.insert(content);
  } else {
    // write_local may have left the present time on the file; this gives it a past one that no
    // earlier file was given.
    touch_file(root / rel);
  }
  touch_local(pair, {rel});
  log("local " + pair.id + " same-size edit " + rel + (keep_time ? " (old time put back)" : ""));
}

void World::large_server_write(const RandomPair& pair) {
  // Past the size that a pass downloads on its own.
  constexpr std::size_t kLarge = 16 * 1024 * 1024 + 4'096;
  std::string c = "vesk-e2e seed " + std::to_string(seed_) + " write " + std::to_string(++counter_) + " server " +
                  pair.id + " large\n";
  std::string block(4'096, 'x');
  // One random block is repeated, so filling the file costs 4'096 letter draws instead of
  // millions.
  for (char& ch : block) ch = static_cast<char>('a' + pick(26));
  while (c.size() < kLarge + pick(50'000)) c += block;
  contents_[c] = pair.mode != Mode::Backup;
  if (pair.mode == Mode::Backup) backup_server_.insert(c);
  // The same count as in the content's first line, so file and content can be matched in the log.
  const std::string rel = "big" + std::to_string(counter_) + ".bin";
  if (!put_server(server_path(pair, rel), c, old_base_ms_ + static_cast<std::int64_t>(counter_) * 1'000)) return;
  touch_server(pair, {rel});
  log("server " + pair.id + " write " + rel + " (" + std::to_string(c.size()) + " bytes)");
}

// Edits a file that both sides hold, on the server first and then here. With download given, the
// local edit waits for the download of the server's version to be held; with null it comes after a
// random 0 to 39 ms, so either may win.
void World::race_edit(const RandomPair& pair, const Held* download) {
  const fs::path root = h_.local(pair.id);
  std::vector<std::string> both;
  const Snapshot server = server_snapshot(pair);
  for (const auto& rel : local_items(pair, 1)) {
    if (auto it = server.find(rel); it != server.end() && !it->second.dir) both.push_back(rel);
  }
  if (both.empty()) return;
  const auto rel = both[pick(both.size())];
  const auto item = h_.server().store().stat(server_path(pair, rel));
  // Armed by the id of the item before it is overwritten, so that the download can't start
  // unobserved.
  if (download && item) download->arm(item->id);
  const std::int64_t their_mtime = old_base_ms_ + static_cast<std::int64_t>(++counter_) * 1'000;
  const bool put = overwrite_server(pair, rel, their_mtime);
  // reached is asked only if the hold was armed and the server write succeeded; otherwise there is
  // no download to wait for.
  const bool held = download && item && put && download->reached();
  if (!download) std::this_thread::sleep_for(std::chrono::milliseconds(pick(40)));
  // If the download got here first, its bytes are booked as overwritten by this edit. If not, the
  // server's version stays required next to the local one, except in a backup pair.
  drop_local(root / rel);
  write_local(root / rel, fresh_content(pair, false));
  touch_server(pair, {rel});
  touch_local(pair, {rel});
  log("race " + pair.id + " " + rel + ": edited on the server, then here" +
      (!download ? "" : held ? " while its download is held" : " (no download came to hold)"));
}

// Changes the time alone, waits 20 to 99 ms, then changes the bytes, so the edit can fall while
// the engine is still busy with the touch.
void World::touch_then_edit(const RandomPair& pair) {
  const fs::path root = h_.local(pair.id);
  const auto files = local_items(pair, 1);
  if (files.empty()) return;
  const auto rel = files[pick(files.size())];
  touch_file(root / rel);
  std::this_thread::sleep_for(std::chrono::milliseconds(20 + pick(80)));
  drop_local(root / rel);
  write_local(root / rel, fresh_content(pair, false));
  touch_local(pair, {rel});
  log("local " + pair.id + " touch-then-edit " + rel);
}

// Deletes one server folder and puts another in its place in a single store call. wait allows up
// to three seconds for a clash made here to reach this computer; without it the clash is left for
// a later swap.
void World::server_folder_swap(const RandomPair& pair, bool wait) {
  auto& store = h_.server().store();
  const auto dirs = server_items(pair, 2);
  // Two unrelated folders, preferably holding an item of one name each: put in the deleted
  // folder's place, the moved one's item lands on the path of the deleted one's in the same page
  // of the feed, and the deletion must go first.
  std::vector<std::pair<std::string, std::string>> plain, clashing;
  // Starts at 1 to pass over the pair's own folder. Each ordered pair is tried, the first being
  // the folder to delete and the second the one to move.
  for (std::size_t i = 1; i < dirs.size(); ++i) {
    for (std::size_t j = 1; j < dirs.size(); ++j) {
      // Covers i == j as well as a folder inside the other, neither of which can be swapped.
      if (related(dirs[i], dirs[j])) continue;
      const auto g = store.stat(server_path(pair, dirs[i]));
      const auto m = store.stat(server_path(pair, dirs[j]));
      if (!g || !m) continue;
      bool clash = false;
      for (const auto& c : store.children(g->id)) clash = clash || store.stat(server_path(pair, join(dirs[j], c.name)));
      (clash ? clashing : plain).emplace_back(dirs[i], dirs[j]);
    }
  }
  if (clashing.empty() && !plain.empty() && chance(0.7)) {
    // None yet: make one, and swap once the engine has brought it here; otherwise a later swap
    // finds it.
    const auto [gone, moved] = plain[pick(plain.size())];
    const auto g = store.stat(server_path(pair, gone));
    const auto children = store.children(g->id);
    if (children.empty() || children.front().kind != ItemKind::File) return;
    // Gives the moved folder a file named like one in the folder to go: if "d1" holds "a.txt" and
    // "d2" is to move, this is "d2/a.txt".
    const std::string rel = join(moved, children.front().name);
    const std::string content = fresh_content(pair, true);
    if (!put_server(server_path(pair, rel), content, old_base_ms_ + static_cast<std::int64_t>(++counter_) * 1'000))
      return;
    new_version_there(pair, rel);
    touch_server(pair, {rel});
    log("server " + pair.id + " write " + rel + " (for a folder swap)");
    if (!wait) return;
    const fs::path here = h_.local(pair.id) / rel;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Compares the whole content, so an older file at the same path doesn't end the wait.
    while (read_file(here) != content) {
      if (std::chrono::steady_clock::now() > end) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    clashing.emplace_back(gone, moved);
  }
  const auto& from = clashing.empty() ? plain : clashing;
  if (from.empty()) return;
  const auto [gone, moved] = from[pick(from.size())];
  // Looked up again, as the tree may have changed during the wait.
  const auto g = store.stat(server_path(pair, gone));
  const auto m = store.stat(server_path(pair, moved));
  if (!g || !m) return;
  // In a backup pair the moved folder's files that land on files kept here are another device's
  // edits of those, which stay as they are, even where this computer first wrote their bytes.
  std::vector<std::string> laid;
  if (pair.mode == Mode::Backup) {
    // Read while the moved folder is still at its old path; the same holds for the loop below and
    // for unignore_under.
    for (const auto& [rel, content] : h_.server_tree(server_path(pair, moved))) {
      if (content) laid.push_back(*content);
    }
  }
  // The moved folder's files land on the paths of the deleted one's: new versions there.
  for (const auto& [rel, content] : h_.server_tree(server_path(pair, moved))) {
    // Paths in the tree are relative to the moved folder: "x.txt" in "d2", put in place of "d1",
    // is recorded as "d1/x.txt".
    if (content) places_.replaced_there.emplace(pair.id, lower(join(gone, rel)));
  }
  // What the moved folder holds leaves the place the rules ignore.
  unignore_under(pair, moved, false);
  // What went is what the store removed with the folder, whatever the engine put in it or moved
  // out of it since the run looked.
  std::vector<std::string> went;
  if (!store.put_in_place_of(m->id, g->id, &went)) return;
  for (const auto& content : went) server_replaced(content);
  // Only after the swap has succeeded, so a refused one leaves no contents marked as another
  // device's.
  backup_server_.insert(laid.begin(), laid.end());
  moved_there(pair, moved, gone);
  touch_server(pair, {gone, moved});
  log("server " + pair.id + " folder-swap: " + gone + " deleted, " + moved + " put in its place" +
      (clashing.empty() ? "" : " (names clash)"));
}

// Takes away a file by its server id, deleting it or giving it another name with equal chance.
// Folders, unknown ids and files outside every pair are left alone.
void World::server_item_gone(std::string_view id) {
  auto& store = h_.server().store();
  const auto e = store.item(id);
  if (!e || e->kind != ItemKind::File) return;
  for (const auto& pair : pairs_) {
    // The slash keeps a pair at "/A" from claiming a file in "/AB".
    if (!e->path.starts_with(pair.remote + "/")) continue;
    const std::string rel = e->path.substr(pair.remote.size() + 1);
    if (chance(0.5)) {
      if (!remove_server(*e)) return;
      touch_server(pair, {rel});
      log("server " + pair.id + " delete " + rel + " (its download cut)");
    } else {
      auto renamed = store.rename(e->id, random_name(false));
      if (!renamed) return;
      // Uses the name the store returned, which need not be the one asked for.
      moved_there(pair, rel, join(parent_of(rel), renamed->name));
      touch_server(pair, {rel, join(parent_of(rel), renamed->name)});
      log("server " + pair.id + " rename " + rel + " -> " + renamed->name + " (its download cut)");
    }
    return;
  }
}

// Deletes the pair's files one by one but leaves the folders. Paths that start with "cache" are
// spared, which keeps the files the rules speak of.
void World::mass_delete(const RandomPair& pair) {
  const fs::path root = h_.local(pair.id);
  std::error_code ec;
  for (const auto& rel : local_items(pair, 1)) {
    if (rel.starts_with("cache")) continue;
    drop_local(root / rel, true);
    fs::remove(root / rel, ec);
    touch_local(pair, {rel});
  }
  touched_.unsure_pairs.insert(pair.id);
  log("local " + pair.id + " mass-delete");
}

// The server's counterpart of local_op, with the same running bounds and the same silent return
// when an edit can't be done. One modification time is drawn up front and shared by all the files
// the operation writes.
void World::server_op(const RandomPair& pair) {
  auto& store = h_.server().store();
  const auto files = server_items(pair, 1);
  const auto dirs = server_items(pair, 2);
  const std::int64_t mtime = old_base_ms_ + static_cast<std::int64_t>(++counter_) * 1'000;
  // Waits for a round to pass after the rules were written, so that the engine has had time to
  // learn them.
  if (rules_known_.contains(pair.id) && chance(0.08)) {  // where this computer ignores it
    const std::string rel = "cache/" + random_name(false);
    if (!overwrite_server(pair, rel, mtime)) return;
    note_ignored_there(pair, rel);
    touch_server(pair, {rel});
    log("server " + pair.id + " write " + rel + " (ignored here unless kept)");
    return;
  }
  const int what = static_cast<int>(pick(100));
  if (what < 28 || files.empty()) {  // create or edit
    std::string dir = dirs[pick(dirs.size())];
    if (chance(0.3) && std::count(dir.begin(), dir.end(), '/') < 2) dir = join(dir, random_name(true));
    // Half the time it takes an existing file's name, which in that file's own folder makes an
    // edit and elsewhere a second file of the same name.
    const std::string rel = join(dir, files.empty() || chance(0.5) ? random_name(false) : name_of(files[pick(files.size())]));
    if (auto e = store.stat(server_path(pair, rel)); e && e->kind == ItemKind::Dir) return;
    if (!overwrite_server(pair, rel, mtime)) return;
    note_ignored_there(pair, rel);
    touch_server(pair, {rel});
    log("server " + pair.id + " write " + rel);
  } else if (what < 43) {  // edit
    const auto& rel = files[pick(files.size())];
    overwrite_server(pair, rel, mtime);
    touch_server(pair, {rel});
    log("server " + pair.id + " edit " + rel);
  } else if (what < 55) {  // delete
    const bool folder = dirs.size() > 1 && chance(0.3);
    const auto rel = folder ? dirs[1 + pick(dirs.size() - 1)] : files[pick(files.size())];
    auto e = store.stat(server_path(pair, rel));
    if (!e) return;
    (void)remove_server(*e);
    touch_server(pair, {rel});
    log("server " + pair.id + " delete " + rel);
  } else if (what < 70) {  // move or rename
    auto all = server_items(pair, 0);
    if (all.empty()) return;
    const auto from = all[pick(all.size())];
    auto e = store.stat(server_path(pair, from));
    if (!e) return;
    // Before the move, while the items can still be found beneath from.
    unignore_under(pair, from, false);
    if (chance(0.5)) {
      const auto to_dir = dirs[pick(dirs.size())];
      if (related(from, to_dir) || to_dir == parent_of(from)) return;
      if (!store.move(e->id, server_path(pair, to_dir))) return;
      moved_there(pair, from, join(to_dir, name_of(from)));
      touch_server(pair, {from, join(to_dir, name_of(from))});
      log("server " + pair.id + " move " + from + " -> " + to_dir + "/");
    } else {
      const auto name = random_name(e->kind == ItemKind::Dir);
      auto renamed = store.rename(e->id, name);
      if (!renamed) return;
      moved_there(pair, from, join(parent_of(from), renamed->name));
      touch_server(pair, {from, join(parent_of(from), renamed->name)});
      log("server " + pair.id + " rename " + from + " -> " + renamed->name);
    }
  } else if (what < 74) {  // case-only rename
    auto all = server_items(pair, 0);
    if (all.empty()) return;
    const auto from = all[pick(all.size())];
    auto e = store.stat(server_path(pair, from));
    if (!e) return;
    unignore_under(pair, from, false);
    auto renamed = store.rename(e->id, flip_case(name_of(from)));
    if (!renamed) return;
    moved_there(pair, from, join(parent_of(from), renamed->name));
    touch_server(pair, {from, join(parent_of(from), renamed->name)});
    log("server " + pair.id + " case-rename " + from + " -> " + renamed->name);
  } else if (what < 80) {  // kind change
    auto all = server_items(pair, 0);
    if (all.empty()) return;
    const auto rel = all[pick(all.size())];
    auto e = store.stat(server_path(pair, rel));
    if (!e) return;
    (void)remove_server(*e);
    // e was fetched before the removal and still tells the old kind. A file "d1/e" turns into a
    // folder by a write to "d1/e/a.txt", a folder into a file by a write to its own path.
    if (e->kind == ItemKind::Dir) {
      put_server(server_path(pair, rel), fresh_content(pair, true), mtime);
    } else {
      put_server(server_path(pair, join(rel, random_name(false))), fresh_content(pair, true), mtime);
    }
    touch_server(pair, {rel});
    log("server " + pair.id + " kind-change " + rel);
  } else if (what < 86) {  // a folder moved in from outside the pair's server folder
    // The count makes the folder new each time, so its name can't meet one already in the pair.
    const std::string outside = "/Outside/o" + std::to_string(++counter_);
    store.mkdirs(outside);
    put_server(outside + "/" + random_name(false), fresh_content(pair, true), mtime);
    if (chance(0.5)) put_server(outside + "/in/" + random_name(false), fresh_content(pair, true), mtime);
    const auto to_dir = dirs[pick(dirs.size())];
    auto e = store.stat(outside);
    if (!e || !store.move(e->id, server_path(pair, to_dir))) return;
    touch_server(pair, {join(to_dir, name_of(outside))});
    log("server " + pair.id + " move-in " + outside + " -> " + to_dir + "/");
  } else if (what < 92) {  // deleted, and another item made at its path before the next feed read
    const auto& rel = files[pick(files.size())];
    auto e = store.stat(server_path(pair, rel));
    if (!e) return;
    const std::string c = fresh_content(pair, true);
    (void)remove_server(*e);
    // The new item is a new version at the old path, and is recorded only if the write succeeded.
    if (put_server(server_path(pair, rel), c, mtime)) new_version_there(pair, rel);
    touch_server(pair, {rel});
    log("server " + pair.id + " replace " + rel);
  } else if (what < 94) {
    store.reset_history();
    log("server reset-feed");
  } else if (seed_ % 4 == 3 && !large_written_) {
    // At most one large write per run, and only for seeds that leave 3 when divided by 4, such as
    // 7. The flag is set first, so a failed write isn't tried again.
    large_written_ = true;
    large_server_write(pair);
  } else {  // another edit
    const auto& rel = files[pick(files.size())];
    overwrite_server(pair, rel, mtime);
    touch_server(pair, {rel});
    log("server " + pair.id + " edit " + rel);
  }
}

// Reads the content back from the store, so what is noted is what now stands at rel. Does nothing
// until the pair's rules are known, or if they keep the file, as they do "cache/keep.txt".
void World::note_ignored_there(const RandomPair& pair, const std::string& rel) {
  if (!rules_known_.contains(pair.id) || !IgnoreRules::load(root(pair)).is_ignored(rel, false)) return;
  if (auto content = h_.server().store().stat(server_path(pair, rel)))
    if (auto c = h_.server().store().content(content->id)) places_.ignored_there[*c] = pair.id;
}

}  // namespace vesk::e2e
