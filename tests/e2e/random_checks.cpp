#include "random_checks.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include "ignore.hpp"
#include "localfs.hpp"

namespace vesk::e2e {

namespace fs = std::filesystem;

namespace {

bool excluded(const IgnoreRules& rules, const Problems& problems, const std::string& pair, const std::string& rel,
              bool dir) {
  if (rules.is_ignored(rel, dir)) return true;
  return std::any_of(problems.begin(), problems.end(), [&](const auto& p) {
    return p.first == pair && related(lower(p.second), lower(rel));
  });
}

std::string show(const std::optional<SnapItem>& item) {
  if (!item) return "absent";
  if (item->dir) return "a folder";
  return "\"" + item->content.substr(0, item->content.find('\n')) + "\" (" + std::to_string(item->content.size()) +
         " bytes)";
}

std::optional<SnapItem> at(const Snapshot& s, const std::string& rel) {
  auto it = s.find(rel);
  if (it == s.end()) return std::nullopt;
  return it->second;
}

void add_all(std::unordered_set<std::string>& into, const Snapshot& s) {
  for (const auto& [rel, item] : s) {
    if (!item.dir) into.insert(item.content);
  }
}

}  // namespace

Snapshot folder_snapshot(const fs::path& root) {
  Snapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) continue;
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_directory()) {
      out[rel] = SnapItem{true, {}};
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      out[rel] = SnapItem{false, s.str()};
    }
  }
  return out;
}

std::vector<std::string> check_trees(World& world, Harness& harness, const Problems& problems,
                                     const CheckPlaces& places) {
  std::vector<std::string> failures;
  std::unordered_set<std::string> found;
  auto& store = harness.server().store();

  Snapshot whole_server;
  for (auto& [rel, content] : harness.server_tree("/")) {
    if (!rel.ends_with('/')) whole_server[rel] = SnapItem{false, content.value_or("")};
  }
  add_all(found, whole_server);
  const Snapshot trash = folder_snapshot(places.trash);
  add_all(found, trash);
  for (const auto& r : store.recycle_bin()) found.insert(r.content);

  // Nothing corrupted: every file holds exactly a content the run wrote.
  auto corrupt = [&](const std::string& where, const Snapshot& s) {
    for (const auto& [rel, item] : s) {
      // A part file holds a download as far as it came; check_state judges whether it may stay.
      if (rel.ends_with(".vesk-part")) continue;
      if (!item.dir && !world.written(item.content))
        failures.push_back("corrupted: " + where + rel + " holds " + show(item) + ", which the run never wrote");
    }
  };
  corrupt("server /", whole_server);
  corrupt("trash ", trash);

  for (const auto& pair : world.pairs()) {
    const auto root = harness.local(pair.id);
    const Snapshot local = world.local_snapshot(pair);
    const Snapshot server = world.server_snapshot(pair);
    add_all(found, local);
    corrupt("local " + pair.id + ":", local);
    const IgnoreRules rules = IgnoreRules::load(root);

    // No strays (part files: check_state, which knows which items the engine knows).
    for (const auto& [rel, item] : local) {
      if (rel.find(".vesk-rename") != std::string::npos) failures.push_back("stray: " + pair.id + ":" + rel);
    }

    // Converged.
    std::set<std::string> rels;
    for (const auto& [rel, item] : local) rels.insert(rel);
    if (pair.mode == Mode::TwoWay) {
      for (const auto& [rel, item] : server) rels.insert(rel);
    }
    for (const auto& rel : rels) {
      const auto l = at(local, rel);
      const auto s = at(server, rel);
      if (excluded(rules, problems, pair.id, rel, (l && l->dir) || (s && s->dir))) continue;
      if (rel.find(".vesk-part") != std::string::npos || rel.find(".vesk-rename") != std::string::npos) continue;
      // A backup pair leaves another device's edits of a file unchanged here alone.
      if (pair.mode == Mode::Backup && s && !s->dir && world.backup_server_write(s->content)) continue;
      // An edit the engine may miss by design: reported apart.
      if (l && !l->dir && world.places().stealthy.contains(l->content) && l != s) {
        world.places().missed.insert(l->content);
        continue;
      }
      if (l != s)
        failures.push_back("not converged: " + pair.id + ":" + rel + " is " + show(l) + " here and " + show(s) +
                           " on the server");
    }
  }

  // Nothing lost.
  for (const auto& c : world.required()) {
    if (!found.contains(c) && world.places().stealthy.contains(c)) {
      world.places().missed.insert(c);
      continue;
    }
    if (!found.contains(c))
      failures.push_back("lost: the content \"" + c.substr(0, c.find('\n')) + "\" is nowhere");
  }

  // Nothing outside the pairs changed.
  if (folder_snapshot(places.sentinel) != places.sentinel_before)
    failures.push_back("the sentinel folder beside the pairs changed");
  return failures;
}

std::vector<std::string> check_places(World& world, Harness& harness, const Problems& problems,
                                      const CheckPlaces& places) {
  std::vector<std::string> failures;
  auto& store = harness.server().store();
  auto& where = world.places();
  auto first_line = [](const std::string& c) { return "\"" + c.substr(0, c.find('\n')) + "\""; };

  std::unordered_set<std::string> here;
  std::map<std::string, std::unordered_set<std::string>> here_by_pair;
  std::map<std::pair<std::string, std::string>, bool> files_here;
  for (const auto& pair : world.pairs()) {
    for (const auto& [rel, item] : world.local_snapshot(pair)) {
      if (item.dir) continue;
      here.insert(item.content);
      here_by_pair[pair.id].insert(item.content);
      files_here[{pair.id, rel}] = true;
    }
  }
  std::unordered_set<std::string> trash;
  const Snapshot trash_folder = folder_snapshot(places.trash);
  add_all(trash, trash_folder);
  // A place whose file went again after a download replaced it: the run deleted it (or a folder
  // above it) here this round, or the engine put it in the trash folder (the server deleted that newer version too).
  auto cleared = [&](const std::pair<std::string, std::string>& at) {
    const auto groups = world.touched().local.find(at.first);
    if (groups != world.touched().local.end()) {
      for (const auto& g : groups->second)
        if (std::any_of(g.begin(), g.end(), [&](const std::string& r) { return related(r, lower(at.second)); }))
          return true;
    }
    const std::string name = at.second.substr(at.second.rfind('/') + 1);
    return std::any_of(trash_folder.begin(), trash_folder.end(), [&](const auto& t) {
      return !t.second.dir && t.first.substr(t.first.rfind('/') + 1) == name && where.gone_there.contains(t.second.content);
    });
  };
  std::unordered_set<std::string> on_server;
  for (auto& [rel, content] : harness.server_tree("/")) {
    if (!rel.ends_with('/') && content) on_server.insert(*content);
  }
  std::unordered_set<std::string> recycled;
  for (const auto& r : store.recycle_bin()) recycled.insert(r.content);
  std::unordered_set<std::string> superseded;  // versions an upload replaced, kept as history
  const auto replaced = store.replaced();
  for (const auto& r : replaced) superseded.insert(r.content);

  // What the engine removed here is in the trash folder, unless another device's newer version
  // took its place (a download replaces the synced version in place).
  for (auto it = where.seen_here.begin(); it != where.seen_here.end();) {
    const auto& [content, seen] = *it;
    // Replaced in place by the newer version: settled, whatever happens to the path later.
    // The server may have moved it too: the engine then replaced it at the new place. The path
    // may be gone again by now (the newer version deleted too): a new version was put there.
    auto replaced_at = [&](const std::pair<std::string, std::string>& at) {
      return files_here.contains(at) || where.replaced_there.contains({at.first, lower(at.second)});
    };
    if (!here.contains(content) && where.gone_there.contains(content) &&
        (replaced_at(seen) || replaced_at(where.followed(seen)) || cleared(where.followed(seen)))) {
      it = where.seen_here.erase(it);
      continue;
    }
    ++it;
    if (where.gone_here.contains(content) || where.stealthy.contains(content)) continue;
    if (here.contains(content) || trash.contains(content)) continue;
    if (std::any_of(problems.begin(), problems.end(), [&](const auto& p) {
          return p.first == seen.first && related(lower(p.second), lower(seen.second));
        }))
      continue;
    failures.push_back("lost here: " + first_line(content) + " was at " + seen.first + ":" + seen.second +
                       "; the engine removed it and the trash folder doesn't hold it");
  }
  // What a deletion here took off the server is in the recycle bin (or, replaced by an upload
  // first, in the file's history).
  for (const auto& content : where.deleted_here) {
    if (!where.seen_on_server.contains(content) || where.gone_there.contains(content)) continue;
    if (on_server.contains(content) || recycled.contains(content) || superseded.contains(content)) continue;
    if (here.contains(content)) continue;
    failures.push_back("lost on the server: " + first_line(content) +
                       " was deleted here and is neither on the server nor in its recycle bin");
  }
  // No upload replaces a version its writer never saw (a backup pair overwrites by design).
  for (const auto& r : replaced) {
    if (r.by_server || (r.seen && *r.seen == r.etag)) continue;
    const auto pair = std::find_if(world.pairs().begin(), world.pairs().end(), [&](const RandomPair& p) {
      return r.path.starts_with(p.remote + "/");
    });
    if (pair != world.pairs().end() && pair->mode == Mode::Backup) continue;
    failures.push_back("lost update: an upload replaced " + r.path + " (version " + r.etag + ", " +
                       first_line(r.content) + ") naming " + (r.seen ? "version " + *r.seen : "no version it had seen"));
  }
  // Ignored files stay on their own side.
  for (const auto& content : where.ignored_here) {
    if (on_server.contains(content) || recycled.contains(content) || superseded.contains(content))
      failures.push_back("ignored here but on the server: " + first_line(content));
  }
  for (const auto& [content, pair] : where.ignored_there) {
    if (here_by_pair[pair].contains(content))
      failures.push_back("another device's file under a path " + pair + " ignores came here: " + first_line(content));
  }
  return failures;
}

namespace {

// Joins the groups of one side that touch related rels, so that a move and a later edit of what
// it moved are one change.
std::vector<std::vector<std::string>> joined(const Touched::Groups& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) {
    std::vector<std::string> merged = g;
    for (auto it = out.begin(); it != out.end();) {
      const bool meets = std::any_of(it->begin(), it->end(), [&](const std::string& a) {
        return std::any_of(merged.begin(), merged.end(), [&](const std::string& b) { return related(a, b); });
      });
      if (meets) {
        merged.insert(merged.end(), it->begin(), it->end());
        it = out.erase(it);
      } else {
        ++it;
      }
    }
    out.push_back(std::move(merged));
  }
  return out;
}

}  // namespace

std::vector<std::string> check_intent(World& world, const Problems& problems, const RoundEnd& end) {
  std::vector<std::string> failures;
  auto& touched = world.touched();
  for (const auto& pair : world.pairs()) {
    if (pair.mode != Mode::TwoWay || touched.unsure_pairs.contains(pair.id)) continue;
    const auto local_groups = joined(touched.local[pair.id]);
    const auto server_groups = joined(touched.server[pair.id]);
    const Snapshot local = world.local_snapshot(pair);
    const Snapshot server = world.server_snapshot(pair);
    const IgnoreRules rules = IgnoreRules::load(world.root(pair));
    // What the server showed at the middle place of this computer's move into another folder
    // under another name, when the round ended between the engine's two steps of it: this
    // computer's own item, which stands at the move's end, not something another device left.
    auto midway = [&](const std::string& rel, const std::optional<SnapItem>& was) {
      const auto moves = touched.midway.find(pair.id);
      if (moves == touched.midway.end()) return false;
      const auto l = lower(rel);
      return std::any_of(moves->second.begin(), moves->second.end(), [&](const auto& m) {
        const auto& [mid, to] = m;
        const auto top = lower(mid);
        if (l != top && !(l.starts_with(top) && l[top.size()] == '/')) return false;
        const std::string there = to + rel.substr(mid.size());
        return at(end.local.at(pair.id), there) == was || at(server, there) == was;
      });
    };
    // A change of one side alone (no rel of it related to one the other side changed) ends on
    // both sides as that side left it; converged() checks the other side.
    auto one_sided = [&](const std::vector<std::vector<std::string>>& mine,
                         const std::vector<std::vector<std::string>>& theirs, const Snapshot& left, const Snapshot& now,
                         std::string_view side) {
      for (const auto& group : mine) {
        const bool shared = std::any_of(group.begin(), group.end(), [&](const std::string& r) {
          return std::any_of(theirs.begin(), theirs.end(), [&](const std::vector<std::string>& t) {
            return std::any_of(t.begin(), t.end(), [&](const std::string& x) { return related(r, x); });
          });
        });
        if (shared) continue;
        for (const auto& r : group) {
          std::set<std::string> rels;
          // The item and what lies under it; the folders above belong to no one side.
          auto inside = [&](const std::string& rel) {
            const auto l = lower(rel);
            return l == r || (l.starts_with(r) && l[r.size()] == '/');
          };
          for (const auto& [rel, item] : left) {
            if (inside(rel)) rels.insert(rel);
          }
          for (const auto& [rel, item] : now) {
            if (inside(rel)) rels.insert(rel);
          }
          for (const auto& rel : rels) {
            const auto was = at(left, rel);
            const auto is = at(now, rel);
            if (excluded(rules, problems, pair.id, rel, (was && was->dir) || (is && is->dir))) continue;
            if (excluded(rules, end.problems, pair.id, rel, (was && was->dir) || (is && is->dir))) continue;
            // After a kill a step done on the server but not recorded looks like the other side's
            // change: a deleted item may come back, an edit may become a conflict (both versions
            // kept). What such a round may not do, lose or corrupt anything, the other checks
            // hold it to.
            if (touched.killed) continue;
            // An upload that the deletion of its file overtook is never recorded either, so the
            // file comes back from the server (deleted here, changed there: the edit wins).
            if (!was && is && !is->dir) continue;
            // The user answered a conflict of this very version with the server's (or both).
            if (side == "here" && was && !was->dir && touched.dropped_here.contains({pair.id, lower(rel), was->content}))
              continue;
            if (side == "on the server" && was && !is && midway(rel, was)) continue;
            if (was != is)
              failures.push_back("intent: " + pair.id + ":" + rel + ", changed only " + std::string(side) +
                                 ", was left " + show(was) + " but is now " + show(is));
          }
        }
      }
    };
    one_sided(local_groups, server_groups, end.local.at(pair.id), local, "here");
    one_sided(server_groups, local_groups, end.server.at(pair.id), server, "on the server");
  }
  return failures;
}

std::vector<std::string> check_state(World& world, Harness& harness, const fs::path& db, bool full) {
  std::vector<std::string> failures;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    failures.push_back("state.db doesn't open: " + std::string(conn ? sqlite3_errmsg(conn) : "?"));
    sqlite3_close(conn);
    return failures;
  }
  auto query = [&](const char* sql, auto&& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) != SQLITE_OK) {
      failures.push_back(std::string("state.db: ") + sqlite3_errmsg(conn));
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  };
  auto text = [](sqlite3_stmt* st, int col) {
    const auto* p = sqlite3_column_text(st, col);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  };
  query("PRAGMA integrity_check", [&](sqlite3_stmt* st) {
    if (text(st, 0) != "ok") failures.push_back("state.db integrity_check: " + text(st, 0));
  });
  if (full) {
    std::set<std::pair<std::string, std::string>> problem_rows;
    query("SELECT pair, rel FROM problems", [&](sqlite3_stmt* st) { problem_rows.emplace(text(st, 0), text(st, 1)); });
    auto& store = harness.server().store();
    // Every part file is a stray once the engine is settled: the run never makes such names.
    for (const auto& pair : world.pairs()) {
      for (const auto& [rel, item] : folder_snapshot(harness.local(pair.id))) {
        if (!item.dir && rel.ends_with(".vesk-part")) failures.push_back("stray: " + pair.id + ":" + rel);
      }
    }
    query("SELECT pair, rel, kind, item_id, etag, hash, size, mtime, conflict_id, local_only FROM base",
          [&](sqlite3_stmt* st) {
            const std::string pair_id = text(st, 0);
            const std::string rel = text(st, 1);
            const std::string where = pair_id + ":" + rel;
            if (sqlite3_column_type(st, 8) != SQLITE_NULL)
              failures.push_back("base row " + where + " still has the open conflict " + text(st, 8));
            if (text(st, 2) != "file") return;
            // Rows at and under a problem wait for it, as they were.
            if (std::any_of(problem_rows.begin(), problem_rows.end(), [&](const auto& p) {
                  return p.first == pair_id && related(lower(p.second), lower(rel));
                }))
              return;
            const auto& pair = world.pair(pair_id);
            const auto path = harness.local(pair_id) / rel;
            struct ::stat meta {};
            if (::lstat(path.c_str(), &meta) != 0 || !S_ISREG(meta.st_mode)) {
              failures.push_back("base row " + where + " names no local file");
              return;
            }
            if (sqlite3_column_int64(st, 6) != meta.st_size || sqlite3_column_int64(st, 7) != localfs::mtime_ms(meta))
              failures.push_back("base row " + where + " holds size " + std::to_string(sqlite3_column_int64(st, 6)) +
                                 " mtime " + std::to_string(sqlite3_column_int64(st, 7)) + ", the file " +
                                 std::to_string(meta.st_size) + " " + std::to_string(localfs::mtime_ms(meta)));
            const auto hash = localfs::sha256_file(path);
            std::ifstream in(path, std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            if (world.places().stealthy.contains(bytes.str())) return;
            if (!hash || *hash != text(st, 5))
              failures.push_back("base row " + where + " holds hash " + text(st, 5) + ", the file another");
            if (sqlite3_column_int(st, 9) != 0) return;
            const auto item = store.stat(pair.remote + "/" + rel);
            // A backup pair leaves another device's edit alone, and its row with the old tag.
            if (item && pair.mode == Mode::Backup && world.backup_server_write(store.content(item->id).value_or("")))
              return;
            if (!item || item->id != text(st, 3) || item->etag != text(st, 4))
              failures.push_back("base row " + where + " holds item " + text(st, 3) + " etag " + text(st, 4) +
                                 ", the server " + (item ? item->id + " " + item->etag : std::string("nothing")));
          });
  }
  sqlite3_close(conn);
  return failures;
}

}  // namespace vesk::e2e
