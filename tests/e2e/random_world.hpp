// The randomized run's model of the world: the pairs, every content the run wrote (each one
// unique, so a file's bytes say which write they came from), which of them the run itself
// overwrote or deleted where they were current, and the random operations of this computer and of
// another device. Everything random comes from the seed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "harness.hpp"

namespace vesk::e2e {

struct RandomPair {
  std::string id;
  std::string remote;
  Mode mode = Mode::TwoWay;
};

// One item of a tree as the checks see it.
struct SnapItem {
  bool dir = false;
  std::string content;  // a file's bytes
  bool operator==(const SnapItem&) const = default;
};
using Snapshot = std::map<std::string, SnapItem>;

// What one round changed on each side of each pair, by rel (in lower case, so a case-only rename
// is related to both its names); the rels of one operation (a move's two ends) form one group.
struct Touched {
  using Groups = std::vector<std::vector<std::string>>;
  std::map<std::string, Groups> local;
  std::map<std::string, Groups> server;
  std::set<std::string> unsure_pairs;  // a hold, a new ".veskignore": the round's intent isn't checked
  // The engine was killed: a transfer it finished but didn't record looks like a change of the
  // other side, so a deleted item may come back (never the other way round).
  bool killed = false;
  // (pair, lower-case rel, content): this computer's version of a conflict answered "server" this
  // round. The user let that change go; the trash folder holds it.
  std::set<std::tuple<std::string, std::string, std::string>> dropped_here;
  // This computer's moves into another folder under another name, by pair: (the middle place,
  // the move's end). The engine makes such a move on the server in two steps, into the folder
  // under the old name and then the rename, so the server may show the item at the middle place
  // for a moment.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> midway;
};

class World {
 public:
  World(std::uint64_t seed, Harness& harness, std::vector<RandomPair> pairs, std::filesystem::path sentinel);

  std::mt19937_64& rng() { return rng_; }
  bool chance(double p);
  std::size_t pick(std::size_t n);
  const std::vector<RandomPair>& pairs() const { return pairs_; }
  const RandomPair& pair(std::string_view id) const;
  std::filesystem::path root(const RandomPair& pair) const { return h_.local(pair.id); }

  // One random operation on this computer's folder of the pair / as another device on its
  // server folder; each is logged.
  void local_op(const RandomPair& pair);
  void server_op(const RandomPair& pair);
  // A request of the engine the run holds on the fake server during an operation: armed before
  // the operation's first step for the server item it is about, waited for between its steps
  // (false when it never came).
  struct Held {
    std::function<void(std::string_view item_id)> arm;
    std::function<bool()> reached;
  };
  // Another device edits a file both sides hold, and this computer edits it too right after: the
  // download of the one meets the other. With `download`, this computer's edit waits until the
  // file's download is held, so it lands between the scan and the download's placing.
  void race_edit(const RandomPair& pair, const Held* download = nullptr);
  // This computer edits a file and edits it again once its upload is held (`upload`, armed with
  // the file's rel): the first edit reaches the server after the second was made here, which must
  // still be sent.
  void sent_edit(const RandomPair& pair, const Held* upload = nullptr);
  // A ".veskignore" that ignores "cache/" but "cache/keep.txt", with a file of each made beside it.
  void write_rules(const RandomPair& pair);
  // A new file of fresh content in the pair's folder or a folder of it.
  void local_create(const RandomPair& pair);
  // A file touched (same content, new time: the engine links it again) and edited a moment
  // later, while that link may be under way.
  void touch_then_edit(const RandomPair& pair);
  // A synced file touched beside a new empty folder, and edited once `held` returns: the run
  // holds the folder's creation on the server, so the pass that took both waits there after its
  // scan, and links the file after the edit. `held` says whether a creation was held.
  void link_window(const RandomPair& pair, const std::function<bool()>& held);
  // Another device deletes a folder and puts another folder, with what it holds, in its place.
  // With `wait` (the engine runs and syncs the pair both ways), a clash of names made for it is
  // first waited for here, so that the swap meets rows of both folders.
  void server_folder_swap(const RandomPair& pair, bool wait = false);
  // The whole pair's files deleted on this computer, more than the deletion hold lets through.
  void mass_delete(const RandomPair& pair);
  // Another device deletes or renames the server item `id` (its download just cut short), when a
  // pair holds it.
  void server_item_gone(std::string_view id);
  // A server file's version `content` replaced (kept only in its history) by another device.
  void server_replaced(const std::string& content);
  // Another device deletes the server item it found as `seen`, with what lies under it, by its
  // id. What the store removed is what went, wherever the engine has moved it since `seen`.
  bool remove_server(const Entry& seen);
  // Another device overwrites the file at rel; false when no file could be written there (a
  // folder stands in the way). What went is the version the store replaced, whatever stood at
  // rel a moment before.
  bool overwrite_server(const RandomPair& pair, const std::string& rel, std::int64_t mtime);
  void log(std::string line);

  // Trees without symbolic links; the server tree by the pair's server folder.
  Snapshot local_snapshot(const RandomPair& pair) const;
  Snapshot server_snapshot(const RandomPair& pair) const;

  // Contents the run wrote and must still find somewhere.
  std::vector<std::string> required() const;
  bool written(const std::string& content) const { return contents_.contains(content); }
  // Written by another device into a backup pair's server folder, where it may stay unsynced.
  bool backup_server_write(const std::string& content) const { return backup_server_.contains(content); }
  Touched& touched() { return touched_; }
  void new_round();

  // Where contents must be, beyond "somewhere".
  struct Places {
    // Every content seen in a pair's folder, with where it was last seen (pair, rel).
    std::map<std::string, std::pair<std::string, std::string>> seen_here;
    std::set<std::string> seen_on_server;  // in a pair's server folder
    std::set<std::string> gone_here;       // overwritten or deleted here by the run
    std::set<std::string> deleted_here;    // deleted here by the run
    std::set<std::string> gone_there;      // overwritten or deleted on the server by another device
    // Written here under an ignored path: never on the server.
    std::set<std::string> ignored_here;
    // Written by another device under a path this computer ignores: never here (pair id).
    std::map<std::string, std::string> ignored_there;
    // Same-size edits with the old modification time put back: the engine may miss them by design.
    std::set<std::string> stealthy;
    std::set<std::string> missed;  // stealthy ones the engine didn't take up
    // The round's moves and renames on the server, in order: where the engine takes what it holds.
    // The run's own moves here go in too: a download may have replaced the content just before.
    struct Move {
      std::string pair, from, to;
    };
    std::vector<Move> moved_there;
    // The round's paths where another device put a file, (pair, lower-case rel): a new version
    // of what stood there on the server, or of a synced file the engine kept here. The engine may
    // put that version over the synced one here before a later step removes it.
    std::set<std::pair<std::string, std::string>> replaced_there;
    // Where a content seen here at (pair, rel) is looked for after the round's moves on the server.
    std::pair<std::string, std::string> followed(std::pair<std::string, std::string> seen) const;
  };
  Places& places() { return places_; }
  // Notes every content the pairs' folders and server folders hold now.
  void look();

  const std::vector<std::string>& ops() const { return ops_; }
  // When each line of ops() was logged, in ms since the world was made.
  const std::vector<std::int64_t>& op_times() const { return op_ms_; }
  std::uint64_t seed() const { return seed_; }

 private:
  std::string fresh_content(const RandomPair& pair, bool server_side, std::size_t size = 0);
  // Writes content as another device at the server path; content it couldn't write is forgotten,
  // the version it replaced (read in the same step as the write) is gone there.
  std::optional<fake::Store::Written> put_server(std::string_view path, const std::string& content, std::int64_t mtime);
  // The run no longer needs what the file at this path holds (it overwrites or deletes it).
  void drop_local(const std::filesystem::path& path, bool deleted = false);
  // Another device put a file at rel this round.
  void new_version_there(const RandomPair& pair, const std::string& rel);
  // A content written at rel of the pair that the pair's rules ignore.
  void note_ignored_here(const RandomPair& pair, const std::string& rel, const std::string& content);
  // The run moved what lies at rel: what it holds is no longer where the rules ignore it.
  void unignore_under(const RandomPair& pair, const std::string& rel, bool here);
  void same_size_edit(const RandomPair& pair);
  // Another device's new content at rel, when this computer's rules ignore rel.
  void note_ignored_there(const RandomPair& pair, const std::string& rel);
  void large_server_write(const RandomPair& pair);
  // A new modification time, distinct and older than the engine's busy window.
  void touch_file(const std::filesystem::path& path);
  // False (and the content forgotten) when the file couldn't be written, e.g. a file stands
  // where its folder would be.
  bool write_local(const std::filesystem::path& path, const std::string& content);
  std::int64_t next_mtime_ms();
  void touch_local(const RandomPair& pair, std::vector<std::string> rels);
  void touch_server(const RandomPair& pair, std::vector<std::string> rels);
  // The server moved the item at `from` to `to` (kept until the round ends).
  void moved_there(const RandomPair& pair, const std::string& from, const std::string& to);
  // The run moved the item at `from` to `to` here.
  void moved_here(const RandomPair& pair, const std::string& from, const std::string& to) {
    moved_there(pair, from, to);
  }
  std::string random_name(bool dir);
  std::vector<std::string> local_items(const RandomPair& pair, int kind) const;  // 0 any, 1 files, 2 dirs
  std::vector<std::string> server_items(const RandomPair& pair, int kind) const;
  std::string server_path(const RandomPair& pair, std::string_view rel) const;

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  Harness& h_;
  std::vector<RandomPair> pairs_;
  std::filesystem::path sentinel_;
  std::uint64_t counter_ = 0;
  std::int64_t old_base_ms_;
  std::map<std::string, bool> contents_;  // content -> still required
  std::set<std::string> ignore_written_;  // pairs given a ".veskignore"
  std::set<std::string> backup_server_;
  std::set<std::string> rules_known_;  // pairs whose ".veskignore" was there a round ago
  Places places_;
  bool large_written_ = false;
  Touched touched_;
  std::vector<std::string> ops_;
  std::vector<std::int64_t> op_ms_;
  std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
};

// True when one rel is the other or lies inside it.
bool related(std::string_view a, std::string_view b);
std::string lower(std::string_view s);

}  // namespace vesk::e2e
