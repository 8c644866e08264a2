// Property tests of the planner over many random pairs.
//
// Each case builds a random synced tree, then a local and a server tree from it by random edits,
// moves, deletions, case changes, kind changes and new items. A driver plans the pair as an
// engine pass does (moves until none are left, then content), applies each action's effect to
// the trees the way the engine carries it out, and plans again, checking the plans on the way.
//
// VESK_PLANNER_SEEDS=start:count picks the cases (the default, 0:3000 and a few seeds that once
// failed, runs in CI); a failing case prints its seed, and VESK_PLANNER_SEEDS=<seed>:1 replays it
// with its trace.
// VESK_PLANNER_TRACE=1 prints the trace of every case.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "planner.hpp"

namespace vesk {
namespace {

using A = Action;
using Plan = std::vector<Action>;

// Stands for "no limit on deletions": check_hold expects a hold when the weight is greater than
// the limit, and no count of files can be greater than this value.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// A case settles in a round that leaves the world as it found it, so at most five rounds may
// change something before the sixth has to be quiet.
constexpr int kMaxRounds = 6;
// Plannings of moves within one round. The violation text in move_phase spells this number out as
// "ten", so change the two together.
constexpr int kMoveIterations = 10;

// ---------------------------------------------------------------------------------------------
// The world: both trees and the synced rows.

struct Node {
  // The effects build nodes by position, as in Node{true, "", key, etag, true, mtime}, so the
  // order of these fields matters.
  bool dir = false;
  std::string content;
  std::string key;        // local: file identity; server: item id
  std::string etag;       // server only
  bool hashed = true;     // server only: the server knows the content's hash
  std::int64_t mtime = 0;
  // Compares every field, entity tag and time included. A round that uploads the same content
  // again therefore counts as a change, and World::same_state doesn't take it for settled.
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

// The content itself is part of the hash, so two hashes are equal exactly when the contents are. A
// mismatch found by the checks is then a real difference and not a collision.
std::string hash_of(const std::string& content) { return "h:" + content; }

// The size is tested first because p[d.size()] needs a character there. The slash keeps name
// prefixes apart: "f/x" lies under "f", while "f0" has '0' at that position and doesn't.
bool strictly_under(std::string_view p, std::string_view d) {
  return p.size() > d.size() && p[d.size()] == '/' && p.starts_with(d);
}
// An empty d is the pair root, which holds everything. strictly_under can't say that, since it
// would look for a slash at the start of p.
bool at_or_under(std::string_view p, std::string_view d) { return d.empty() || p == d || strictly_under(p, d); }
std::string join(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : std::string(parent) + "/" + std::string(name);
}

// Both trees and the rows are keyed by rel in ordered maps, so walking them gives the same order
// on each run of a seed, and the random choices made on the way repeat.
struct World {
  Tree local, server;
  std::map<std::string, BaseItem> base;
  std::uint64_t next = 1;
  // Each node that new_node makes and each content edit or touch gets its own tick, so two such
  // changes don't share a time by accident. Uploads and downloads copy the time of the other side
  // instead.
  std::int64_t clock = 1'000'000;

  // One counter serves all prefixes, so "fid3" may be followed by "id4". No identity, id or entity
  // tag is given out twice, which is what lets server_by_id stop at its first match.
  std::string fresh(const char* prefix) { return prefix + std::to_string(next++); }
  // Leaves out next and clock on purpose: a failed action may have used up a number without
  // changing either tree or a row.
  bool same_state(const World& o) const { return local == o.local && server == o.server && base == o.base; }

  // Looks an item up by id because its rel may have changed since the plan was made. rel receives
  // the place it was found at and is left as it was when the result is null. The pointer goes into
  // the server map, so it ends with that item's entry.
  const Node* server_by_id(std::string_view id, std::string* rel = nullptr) const {
    for (const auto& [r, n] : server)
      if (n.key == id) {
        if (rel) *rel = r;
        return &n;
      }
    return nullptr;
  }

  // Keeps at most one row for a server item. If item "id7" has a row at "a" and is now put at "b",
  // the row at "a" goes first; otherwise one server item would look synced at two places.
  void base_put(BaseItem row) {
    std::erase_if(base, [&](const auto& kv) { return kv.second.item_id == row.item_id && kv.first != row.rel; });
    base[row.rel] = std::move(row);
  }
  void base_delete_under(std::string_view rel) {
    std::erase_if(base, [&](const auto& kv) { return at_or_under(kv.first, rel); });
  }
  // Moves the row at from and those under it, so with "old" to "new" the row "old/f" becomes "new"
  // + "/f". Rows already at or under the target are dropped first. The early return matters for
  // that: with equal rels the drop would delete the very rows to be moved, and an empty from would
  // match every row.
  void base_reparent(const std::string& from, const std::string& to) {
    if (from.empty() || from == to) return;
    base_delete_under(to);
    // The changed rows are collected and put back after the walk, so the loop can't meet a row it
    // has already renamed.
    std::vector<BaseItem> moved;
    for (auto it = base.begin(); it != base.end();) {
      if (at_or_under(it->first, from)) {
        BaseItem b = it->second;
        b.rel = to + it->first.substr(from.size());
        moved.push_back(std::move(b));
        it = base.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& b : moved) base[b.rel] = std::move(b);
  }

  // The identity comes from the local tree and stays unset when nothing is there, so callers that
  // create the local folder do it before they ask for the row.
  BaseItem dir_row(const std::string& rel, const Node& server_item) const {
    BaseItem b;
    b.rel = rel;
    b.kind = ItemKind::Dir;
    b.item_id = server_item.key;
    b.etag = server_item.etag;
    if (auto it = local.find(rel); it != local.end()) b.file_id = it->second.key;
    return b;
  }
  // Needs a local item at rel: at() throws without one. Download therefore writes the file first.
  // Id and entity tag come from the server's item, while size, time and identity come from the
  // local one. The hash is the caller's, since what is known of it differs from action to action.
  BaseItem file_row(const std::string& rel, const Node& server_item, const std::string& hash) const {
    const Node& l = local.at(rel);
    BaseItem b;
    b.rel = rel;
    b.kind = ItemKind::File;
    b.item_id = server_item.key;
    b.etag = server_item.etag;
    b.hash = hash;
    b.size = static_cast<std::int64_t>(l.content.size());
    b.mtime = l.mtime;
    b.file_id = l.key;
    return b;
  }
};

void erase_subtree(Tree& t, std::string_view rel) {
  std::erase_if(t, [&](const auto& kv) { return at_or_under(kv.first, rel); });
}

// Carries a folder with its contents, in two steps for the same reason as base_reparent. An item
// at a target rel would be overwritten without notice, so callers check first that the target is
// free. They must also keep a folder from moving into itself.
void move_subtree(Tree& t, const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, Node>> moved;
  for (auto it = t.begin(); it != t.end();) {
    if (at_or_under(it->first, from)) {
      moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
      it = t.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [r, n] : moved) t[r] = std::move(n);
}

// ---------------------------------------------------------------------------------------------
// Random cases.

struct Params {
  Mode mode = Mode::TwoWay;
  FirstSync first_sync = FirstSync::Merge;
  bool first_sync_case = false;  // no synced rows at all
  // None passes kNoLimit, Fixed passes limit_value as it is, and Engine takes half of the synced
  // files with limit_value as its floor; current_limit works it out anew for each planning.
  enum class Limit { None, Engine, Fixed } limit = Limit::None;
  std::uint64_t limit_value = 0;  // the floor for Engine, the limit for Fixed
  double p_unhashed = 0;          // a local file the engine didn't hash this time
  double p_server_unhashed = 0;   // a server version without a hash
  bool bad_names = false;
  // One synced file starts with a conflict id on its row. Its two sides may stay different for
  // good, so run doesn't compare the trees of such a case.
  bool open_conflict = false;
  bool mass_delete = false;  // many items deleted on one side
};

// Plain names, and names that clash by case or need more than ASCII to compare.
const std::vector<std::string> kPlainNames = {"a", "b", "c", "d", "e", "notes", "x.txt", "a b", "a.b", "photos"};
const std::vector<std::string> kTrickyNames = {
    "A", "B", "Notes", "X.TXT",
    "\xc3\xa9",  // é
    "\xc3\x89",  // É
    "\xce\xa3",  // Σ
    "\xcf\x83",  // σ
    "\xcf\x82",  // ς
    "\xc4\xb0",  // İ
    "i", "\xc3\x9f", "SS",
};

// The one source of chance for a case: building it, the snapshots and the answers to held
// deletions all draw from it in turn. One draw added or removed anywhere shifts all later ones, so
// a known seed then stands for another case. The standard distributions and std::shuffle may also
// give other results with another standard library.
class Gen {
 public:
  // The multiplier is odd, so the product, which wraps at 64 bits, still differs for different
  // seeds, and no two seeds start the engine alike.
  explicit Gen(std::uint64_t seed) : rng_(seed * 0x9E3779B97F4A7C15ull + 12345) {}

  // With p at 0 this is always false, because the drawn number is never below 0.
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest value; edit handles
  // empty lists before it gets here.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // Returns a reference into v, which must not be empty. When v is a temporary list, as with
  // dirs_of, the result has to be copied or used up within the same expression.
  template <class T>
  const T& one_of(const std::vector<T>& v) {
    return v[below(v.size())];
  }
  const std::string& name() { return chance(0.2) ? one_of(kTrickyNames) : one_of(kPlainNames); }
  template <class T>
  void shuffle(std::vector<T>& v) {
    std::shuffle(v.begin(), v.end(), rng_);
  }

 private:
  std::mt19937_64 rng_;
};

// With the root included the list is never empty, so one_of can be used on it even when the tree
// holds nothing.
std::vector<std::string> dirs_of(const Tree& t, bool with_root = true) {
  std::vector<std::string> out;
  if (with_root) out.push_back("");
  for (const auto& [r, n] : t)
    if (n.dir) out.push_back(r);
  return out;
}

// The rels are copies, so a caller can go on walking the list while it erases from the tree.
std::vector<std::string> items_of(const Tree& t, bool files_only = false) {
  std::vector<std::string> out;
  for (const auto& [r, n] : t)
    if (!files_only || !n.dir) out.push_back(r);
  return out;
}

// Another spelling of a name that differs only in case, when there is one.
std::string case_variant(const std::string& name) {
  // These are compared with the whole name. The first pair that fits wins: capital sigma always
  // becomes the second name of its first pair, while both small forms go back to the capital.
  static const std::vector<std::pair<std::string, std::string>> pairs = {
      {"\xc3\xa9", "\xc3\x89"}, {"\xce\xa3", "\xcf\x83"}, {"\xce\xa3", "\xcf\x82"}, {"\xc4\xb0", "i\xcc\x87"}};
  for (const auto& [x, y] : pairs) {
    if (name == x) return y;
    if (name == y) return x;
  }
  // Otherwise only the first ASCII letter changes case: "notes" becomes "Notes" and "x.txt"
  // becomes "X.txt". A name without such a letter comes back unchanged, and edit then finds the
  // target taken by the item itself and moves nothing.
  std::string out = name;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
      return out;
    }
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      return out;
    }
  }
  return out;
}

// Makes the trees and edits them in place through references to the driver's members, so the
// parameters must be drawn before an edit reads them.
class CaseBuilder {
 public:
  CaseBuilder(Gen& g, World& w, const Params& p) : g_(g), w_(w), p_(p) {}

  // A quarter of the contents come from two shared values, so different files can be equal, both
  // sides can arrive at the same content on their own, and an edit can write back what was already
  // there.
  std::string content() {
    static const std::vector<std::string> shared = {"one", "two"};
    return g_.chance(0.25) ? g_.one_of(shared) : w_.fresh("v");
  }

  // An empty body asks for content of its own choosing. The key is always new, so an item made
  // here is never mistaken for an earlier one; a server item also gets an entity tag and may lack
  // a hash.
  Node new_node(bool local, bool dir, std::string body = {}) {
    Node n;
    n.dir = dir;
    if (!dir) n.content = body.empty() ? content() : body;
    n.key = w_.fresh(local ? "fid" : "id");
    n.mtime = ++w_.clock;
    if (!local) {
      n.etag = w_.fresh("e");
      n.hashed = !g_.chance(p_.p_server_unhashed);
    }
    return n;
  }

  // The synced tree both sides start from.
  void synced_start() {
    // One to 25 attempts; one that lands on a taken name is skipped, so the tree may end up
    // smaller.
    std::size_t n = 1 + g_.below(25);
    for (std::size_t i = 0; i < n; ++i) {
      std::string parent = g_.one_of(dirs_of(w_.local));
      std::string rel = join(parent, g_.name());
      if (w_.local.count(rel)) continue;
      bool dir = g_.chance(0.3);
      Node l = new_node(true, dir);
      Node s = new_node(false, dir, l.content);
      // Overrides the draw made in new_node: both sides start in sync with a known hash, and only
      // later server versions can be without one.
      s.hashed = true;
      w_.local[rel] = l;
      w_.server[rel] = s;
      // Must follow the two assignments above, because file_row reads the local file from the
      // tree. In a first sync case no rows are written, and the two equal trees look as if they
      // had never been synced.
      if (!p_.first_sync_case) w_.base[rel] = dir ? w_.dir_row(rel, s) : w_.file_row(rel, s, hash_of(l.content));
    }
    if (p_.open_conflict) {
      std::vector<std::string> files;
      for (const auto& [r, b] : w_.base)
        if (b.kind == ItemKind::File) files.push_back(r);
      if (!files.empty()) w_.base[g_.one_of(files)].conflict_id = "conflict-1";
    }
  }

  void edit(bool local) {
    Tree& t = local ? w_.local : w_.server;
    std::vector<std::string> items = items_of(t);
    std::vector<std::string> files = items_of(t, true);
    // Weighted: content edits, touches, deletions, moves, case changes, new items, kind
    // changes and (on the server) names that can't exist on disk.
    static const std::vector<int> ops = {0, 0, 1, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8};
    int op = g_.one_of(ops);
    // Unusable names are made only on the server and only when the case allows them; elsewhere the
    // operation turns into a new item.
    if (op == 8 && (local || !p_.bad_names)) op = 6;
    // An empty tree can only gain something, and the operations that pick from items would have
    // nothing to pick.
    if (items.empty()) op = 6;
    switch (op) {
      case 0:  // new content
      case 1: {
        if (files.empty()) return;
        Node& n = t[g_.one_of(files)];
        n.content = content();
        n.mtime = ++w_.clock;
        if (!local) {
          n.etag = w_.fresh("e");
          n.hashed = !g_.chance(p_.p_server_unhashed);
        }
        return;
      }
      case 2: {  // touched: same content, new time or entity tag
        if (files.empty()) return;
        Node& n = t[g_.one_of(files)];
        // The content stays while the time moves, and on the server the entity tag too: the
        // planner has to tell this from a real edit.
        n.mtime = ++w_.clock;
        if (!local) n.etag = w_.fresh("e");
        return;
      }
      case 3:
        erase_subtree(t, g_.one_of(items));
        return;
      case 4: {  // moved or renamed
        std::string from = g_.one_of(items);
        std::vector<std::string> dirs;
        // The item itself and everything under it are ruled out as the new parent, so a folder
        // can't end up inside itself. The root always stays in the list.
        for (const auto& d : dirs_of(t))
          if (!at_or_under(d, from)) dirs.push_back(d);
        // Three times in ten the old name is kept and only the folder may change. Otherwise a name
        // is drawn, which can be a rename in place, a move, or both.
        std::string to = join(g_.one_of(dirs), g_.chance(0.3) ? model::base_name(from) : g_.name());
        // A server item named "" ("a/") kept its name at the top would land on the pair root,
        // which no listing below the root can hold.
        if (!to.empty() && !t.count(to)) move_subtree(t, from, to);
        return;
      }
      case 5: {  // name case changed
        std::string from = g_.one_of(items);
        std::string to = join(model::parent_rel(from), case_variant(model::base_name(from)));
        if (!t.count(to)) move_subtree(t, from, to);
        return;
      }
      case 6: {  // new item, maybe with a child
        std::string rel = join(g_.one_of(dirs_of(t)), g_.name());
        if (t.count(rel)) return;
        bool dir = g_.chance(0.3);
        t[rel] = new_node(local, dir);
        if (dir && g_.chance(0.5)) t[join(rel, g_.name())] = new_node(local, false);
        return;
      }
      case 7: {  // a file became a folder or a folder a file
        std::string rel = g_.one_of(items);
        // Read before the subtree is erased. The replacement gets a new key, so it is another item
        // of the other kind and not the old one changed.
        bool was_dir = t[rel].dir;
        erase_subtree(t, rel);
        t[rel] = new_node(local, !was_dir);
        if (!was_dir && g_.chance(0.5)) t[join(rel, g_.name())] = new_node(local, false);
        return;
      }
      case 8: {  // a server name that can't exist on disk, maybe with something inside
        static const std::vector<std::string> bad = {"..", ".", "", std::string("a\0b", 3)};
        std::string parent = g_.one_of(dirs_of(t));
        std::string name = g_.one_of(bad);
        // An empty name directly under the root would give the empty rel, which is the root
        // itself.
        if (name.empty() && parent.empty()) name = "..";
        std::string rel = parent + (parent.empty() ? "" : "/") + name;
        if (t.count(rel)) return;
        bool dir = g_.chance(0.5);
        t[rel] = new_node(false, dir);
        if (dir && g_.chance(0.7)) t[rel + "/" + g_.name()] = new_node(false, g_.chance(0.3));
        return;
      }
      default:
        return;
    }
  }

  // Half of the items of one side go, folders with everything in them.
  void mass_delete(bool local) {
    Tree& t = local ? w_.local : w_.server;
    // A folder erased earlier in the walk took its contents along, so rels further down the list
    // may be gone. They are skipped without a draw.
    for (const auto& rel : items_of(t))
      if (t.count(rel) && g_.chance(0.5)) erase_subtree(t, rel);
  }

  // The same new name on both sides, with the same or another content.
  void both_new() {
    // The parent must be a folder on both sides, or the new item would lie under a file or under
    // nothing on the server. The count comes before the [] so that looking doesn't insert an
    // entry.
    std::vector<std::string> dirs;
    for (const auto& d : dirs_of(w_.local))
      if (d.empty() || (w_.server.count(d) && w_.server[d].dir)) dirs.push_back(d);
    std::string rel = join(g_.one_of(dirs), g_.name());
    if (w_.local.count(rel) || w_.server.count(rel)) return;
    bool dir = g_.chance(0.3);
    Node l = new_node(true, dir);
    w_.local[rel] = l;
    // An empty string makes new_node choose a content of its own, which can still be the same by
    // chance when both draw a shared one.
    w_.server[rel] = new_node(false, dir, g_.chance(0.5) ? l.content : std::string());
  }

 private:
  Gen& g_;
  World& w_;
  const Params& p_;
};

Params random_params(Gen& g) {
  Params p;
  p.mode = g.chance(0.8) ? Mode::TwoWay : Mode::Backup;
  // Relies on FirstSync having the values 0 to 2; a value added later isn't drawn until this
  // number grows.
  p.first_sync = static_cast<FirstSync>(g.below(3));
  p.first_sync_case = g.chance(0.15);
  // The small limits, 0 to 3 as a floor and 0 to 5 when fixed, are there so that trees of at most
  // a few dozen items go over them often enough to plan a hold.
  switch (g.below(3)) {
    case 0: p.limit = Params::Limit::None; break;
    case 1: p.limit = Params::Limit::Engine; p.limit_value = g.below(4); break;
    default: p.limit = Params::Limit::Fixed; p.limit_value = g.below(6); break;
  }
  // The repeated zeros are weights: half of the cases hash every local file, and two in three have
  // hashes for all server versions.
  p.p_unhashed = g.one_of(std::vector<double>{0.0, 0.0, 0.2, 0.6});
  p.p_server_unhashed = g.one_of(std::vector<double>{0.0, 0.0, 0.3});
  p.bad_names = g.chance(0.15);
  p.open_conflict = g.chance(0.05);
  p.mass_delete = g.chance(0.1);
  return p;
}

// ---------------------------------------------------------------------------------------------
// What the planner sees of the world.

struct Snapshot {
  std::vector<BaseItem> base;
  std::vector<LocalItem> local;
  std::vector<RemoteItem> remote;

  // Mode and first sync choice stay the same for the whole case, while the limit and restore can
  // differ each round with the answer to an earlier hold.
  PlanInput input(const Params& p, std::uint64_t limit, bool restore) const {
    PlanInput in;
    in.base = base;
    in.local = local;
    in.remote = remote;
    in.delete_limit = limit;
    in.first_sync = p.first_sync;
    in.mode = p.mode;
    in.check_case = true;
    in.restore = restore;
    return in;
  }
  // What the scan saw at rel, which Link and Compare need: the world always knows the content, but
  // the engine may not have had the hash. The list is shuffled, so it is searched from end to end.
  const LocalItem* local_at(std::string_view rel) const {
    for (const auto& l : local)
      if (l.rel == rel) return &l;
    return nullptr;
  }
};

// Takes the generator because each call draws anew which local files go without a hash. A file
// left unhashed in one planning can have its hash in the next, as with an engine that hashes some
// files on one pass and others later.
Snapshot snapshot(const World& w, Gen& g, const Params& p) {
  Snapshot s;
  for (const auto& [r, b] : w.base) s.base.push_back(b);
  for (const auto& [r, n] : w.local) {
    LocalItem l;
    l.rel = r;
    l.file_id = n.key;
    l.is_dir = n.dir;
    if (!n.dir) {
      l.size = n.content.size();
      l.mtime = n.mtime;
      if (!g.chance(p.p_unhashed)) l.hash = hash_of(n.content);
    }
    s.local.push_back(std::move(l));
  }
  for (const auto& [r, n] : w.server) {
    RemoteItem x;
    x.id = n.key;
    x.rel = r;
    x.etag = n.etag;
    x.is_dir = n.dir;
    if (!n.dir) {
      x.size = n.content.size();
      x.mtime = n.mtime;
      if (n.hashed) x.hash = hash_of(n.content);
    }
    s.remote.push_back(std::move(x));
  }
  // The planner must not depend on the order of its input.
  g.shuffle(s.base);
  g.shuffle(s.local);
  g.shuffle(s.remote);
  return s;
}

std::string show(const World& w) {
  std::ostringstream os;
  auto tree = [&](const char* title, const Tree& t, bool server) {
    os << "  " << title << ":\n";
    for (const auto& [r, n] : t) {
      os << "    \"" << r << "\" " << (n.dir ? "dir" : "file") << " " << n.key;
      if (!n.dir) os << " content=" << n.content << " mtime=" << n.mtime;
      if (server) os << " etag=" << n.etag << (n.hashed ? "" : " (no hash)");
      os << "\n";
    }
  };
  tree("local", w.local, false);
  tree("server", w.server, true);
  os << "  synced rows:\n";
  for (const auto& [r, b] : w.base) {
    os << "    \"" << r << "\" " << (b.kind == ItemKind::Dir ? "dir" : "file") << " id=" << b.item_id
       << " etag=" << b.etag << " hash=" << b.hash.value_or("-") << " size=" << b.size << " mtime=" << b.mtime
       << " fid=" << b.file_id.value_or("-");
    if (b.conflict_id) os << " conflict=" << *b.conflict_id;
    if (b.local_only) os << " local_only";
    os << "\n";
  }
  return os.str();
}

std::string show(const Plan& plan) {
  std::ostringstream os;
  for (const auto& a : plan) os << "    " << a << "\n";
  return os.str();
}

// ---------------------------------------------------------------------------------------------
// The driver: plans like an engine pass and carries the actions out like the engine.

struct Report {
  // A case fails by its violations alone. The flags below feed the summary line, and conflict and
  // problem also tell run that the two trees may rightly stay different.
  std::vector<std::string> violations;
  std::ostringstream trace;
  bool conflict = false, problem = false, failed = false, held = false, settled = false, converged = false;
  int rounds = 0;
  std::set<ActionKind> kinds;
  // An action that couldn't be carried out isn't a violation by itself: an earlier one in the same
  // plan may have changed its ground, and the next round plans again.
  std::map<ActionKind, int> failed_kinds;
};

// Handles one case: the constructor builds it and run plays it through once, moving the report out
// at the end. The generator carries on from the one to the other, so the seed alone decides both.
class Driver {
 public:
  explicit Driver(std::uint64_t seed) : g_(seed) {
    p_ = random_params(g_);
    CaseBuilder b(g_, w_, p_);
    b.synced_start();
    // Both counts are drawn before the first edit, zero to six for each side, so a side can also
    // stay untouched.
    std::size_t local_edits = g_.below(7), server_edits = g_.below(7);
    for (std::size_t i = 0; i < local_edits; ++i) b.edit(true);
    for (std::size_t i = 0; i < server_edits; ++i) b.edit(false);
    if (g_.chance(0.3)) b.both_new();
    if (p_.mass_delete) b.mass_delete(g_.chance(0.7));
  }

  // Each round carries out the moves, takes a new snapshot, plans the content, checks that plan
  // against the world as it still stands and only then applies it. The checks compare with the
  // trees and rows the plan was made from, so they can't come after the effects.
  Report run() {
    r_.trace << "mode=" << to_text(p_.mode) << " first_sync=" << to_text(p_.first_sync)
             << " no_rows=" << p_.first_sync_case << " limit=" << static_cast<int>(p_.limit) << ":" << p_.limit_value
             << " p_unhashed=" << p_.p_unhashed << " p_server_unhashed=" << p_.p_server_unhashed << "\n"
             << show(w_);
    for (int round = 1; round <= kMaxRounds && !r_.settled; ++round) {
      World before = w_;
      r_.trace << "round " << round << "\n";
      move_phase();
      // The moves have changed trees and rows, so the snapshot they were planned from no longer
      // fits.
      Snapshot s = snapshot(w_, g_, p_);
      std::uint64_t limit = current_limit();
      PlanInput in = s.input(p_, limit, restore_next_);
      Plan plan = planner::plan_content(in);
      r_.trace << "  content plan (limit " << limit << (restore_next_ ? ", restore" : "") << "):\n" << show(plan);
      check_content(in, plan);
      // The answer to a hold counts for one round. It is cleared after the limit and the plan have
      // used it and before the loop below, which may set it again for the next round.
      accept_next_ = restore_next_ = false;
      bool held = false;
      for (const Action& a : plan) {
        r_.kinds.insert(a.kind());
        if (a.is<A::HoldDeletes>()) {
          held = r_.held = true;
          // The user answers: either the deletions go ahead or what was deleted here comes back.
          (g_.chance(0.5) ? accept_next_ : restore_next_) = true;
          continue;
        }
        if (!apply(a, s)) {
          r_.failed = true;
          r_.failed_kinds[a.kind()]++;
          r_.trace << "  failed: " << a << "\n";
        }
      }
      r_.trace << show(w_);
      r_.rounds = round;
      // A round with a hold may leave the world unchanged while the user's answer is still to be
      // acted on, so it never counts as settled.
      r_.settled = !held && w_.same_state(before);
    }
    if (!r_.settled) violation("still changing after " + std::to_string(kMaxRounds) + " rounds");
    // Backup leaves the server's extra items alone or replaces them, and a conflict or problem
    // leaves a difference for the user, so equal trees can be asked for only in the remaining
    // cases.
    if (r_.settled && p_.mode == Mode::TwoWay && !r_.conflict && !r_.problem && !p_.open_conflict) {
      r_.converged = true;
      check_same_trees();
    }
    return std::move(r_);
  }

 private:
  void violation(std::string text) { r_.violations.push_back(std::move(text)); }

  // An accepted hold lifts the limit for the round. For Engine, 7 synced files with a floor of 2
  // give max(3, 2) = 3, and 3 files with the same floor give max(1, 2) = 2.
  std::uint64_t current_limit() const {
    if (accept_next_) return kNoLimit;
    switch (p_.limit) {
      case Params::Limit::None: return kNoLimit;
      case Params::Limit::Fixed: return p_.limit_value;
      case Params::Limit::Engine: {
        std::uint64_t files = 0;
        for (const auto& [r, b] : w_.base) files += b.kind == ItemKind::File;
        return std::max(files / 2, p_.limit_value);
      }
    }
    return kNoLimit;
  }

  // Plans again after each batch, because a move can hide another: a file that left a folder which
  // was itself moved gets its own move only once the folder's is done and the rows have followed.
  void move_phase() {
    for (int it = 0; it < kMoveIterations; ++it) {
      Snapshot s = snapshot(w_, g_, p_);
      Plan moves = planner::plan_moves(s.input(p_, current_limit(), restore_next_));
      if (moves.empty()) return;
      r_.trace << "  moves:\n" << show(moves);
      check_moves(moves);
      bool all_done = true;
      for (const Action& m : moves) {
        r_.kinds.insert(m.kind());
        if (!apply(m, s)) {
          all_done = false;
          r_.failed = true;
          r_.failed_kinds[m.kind()]++;
          r_.trace << "  failed: " << m << "\n";
        }
      }
      // Only a last batch that fully succeeded shows that planning doesn't come to rest. Moves
      // that fail are planned again from the same state and would keep coming for that reason.
      if (it == kMoveIterations - 1 && all_done) violation("moves still coming after ten plannings");
    }
  }

  // ---- effects, as the engine carries them out ----

  bool local_parents(const std::string& rel) {
    // Makes the missing folders above rel from the top down. For "a/b/c" the parent is "a/b": the
    // first slash gives the prefix "a", then no slash is left and the prefix is "a/b". A file on
    // the way stops it, and folders made before that stay. They get no row here.
    std::string parent = model::parent_rel(rel);
    if (parent.empty()) return true;
    std::size_t pos = 0;
    while (true) {
      std::size_t slash = parent.find('/', pos);
      std::string prefix = parent.substr(0, slash);
      auto it = w_.local.find(prefix);
      if (it != w_.local.end() && !it->second.dir) return false;
      if (it == w_.local.end()) w_.local[prefix] = Node{true, "", w_.fresh("fid"), "", true, 0};
      if (slash == std::string::npos) return true;
      pos = slash + 1;
    }
  }

  bool server_parents(const std::string& rel) {
    std::string parent = model::parent_rel(rel);
    if (parent.empty()) return true;
    std::size_t pos = 0;
    while (true) {
      std::size_t slash = parent.find('/', pos);
      std::string prefix = parent.substr(0, slash);
      auto it = w_.server.find(prefix);
      if (it != w_.server.end() && !it->second.dir) return false;
      if (it == w_.server.end()) {
        Node n{true, "", w_.fresh("id"), w_.fresh("e"), true, ++w_.clock};
        w_.server[prefix] = n;
        // Unlike on disk, a folder made on the server gets its row at once when a local folder is
        // there to match it.
        auto l = w_.local.find(prefix);
        if (l != w_.local.end() && l->second.dir) w_.base_put(w_.dir_row(prefix, n));
      }
      if (slash == std::string::npos) return true;
      pos = slash + 1;
    }
  }

  // Doesn't create anything, so Upload and RemoteMkdir fail unless the folder above is already
  // there; this tests that the plan puts folders before what goes into them.
  bool server_dir_or_root(const std::string& rel) const {
    if (rel.empty()) return true;
    auto it = w_.server.find(rel);
    return it != w_.server.end() && it->second.dir;
  }

  // Leaves both files as they are and marks the row. An existing row keeps its hash and entity
  // tag, the last state both sides agreed on; without one a bare row is made. Fails when there is
  // no local file to be in conflict.
  bool report_conflict(const std::string& rel, const std::string& id) {
    auto l = w_.local.find(rel);
    if (l == w_.local.end() || l->second.dir) return false;
    BaseItem row;
    if (auto b = w_.base.find(rel); b != w_.base.end()) {
      row = b->second;
    } else {
      row.rel = rel;
      row.kind = ItemKind::File;
      row.file_id = l->second.key;
    }
    row.item_id = id;
    row.conflict_id = w_.fresh("conflict");
    w_.base_put(row);
    r_.conflict = true;
    return true;
  }

  // The type of the action picks the overload, so a new kind of action doesn't compile here until
  // it has an effect. False means it wasn't carried out; folders made on the way to it may remain.
  bool apply(const Action& a, const Snapshot& s) {
    return std::visit([&](const auto& x) { return effect(x, s); }, a.op);
  }

  bool effect(const A::LocalMove& m, const Snapshot&) {
    if (!w_.local.count(m.from) || w_.local.count(m.to) || at_or_under(m.to, m.from)) return false;
    if (!local_parents(m.to)) return false;
    move_subtree(w_.local, m.from, m.to);
    // The row to follow isn't always at m.from. With the row at "a", the file here at "b" and the
    // server's at "c", the move is "b" to "c": the server item at "c" leads by its id to the row
    // at "a", which then moves to "c".
    std::string old = m.from;
    if (auto it = w_.server.find(m.to); it != w_.server.end()) {
      for (const auto& [r, b] : w_.base)
        if (b.item_id == it->second.key) {
          old = r;
          break;
        }
    }
    w_.base_reparent(old, m.to);
    return true;
  }

  bool effect(const A::RemoteMove& m, const Snapshot&) {
    // Where the item is now, which can differ from m.from once an earlier move of the same plan
    // has taken its folder along. The tree is moved from here, while the rows are still looked up
    // under m.from.
    std::string at;
    if (!w_.server_by_id(m.id, &at)) return false;
    if (strictly_under(m.to, at)) return false;
    if (model::parent_rel(m.from) != model::parent_rel(m.to) && !server_parents(m.to)) return false;
    if (w_.server.count(m.to)) return false;
    move_subtree(w_.server, at, m.to);
    w_.base_reparent(m.from, m.to);
    return true;
  }

  bool effect(const A::RemoteMkdir& m, const Snapshot&) {
    if (!server_dir_or_root(model::parent_rel(m.rel))) return false;
    auto it = w_.server.find(m.rel);
    if (it != w_.server.end() && !it->second.dir) return false;
    if (it == w_.server.end()) it = w_.server.emplace(m.rel, Node{true, "", w_.fresh("id"), w_.fresh("e"), true, ++w_.clock}).first;
    // A folder that already exists counts as success, and just the row is written.
    w_.base_put(w_.dir_row(m.rel, it->second));
    return true;
  }

  bool effect(const A::LocalMkdir& m, const Snapshot&) {
    if (!local_parents(m.rel)) return false;
    auto it = w_.local.find(m.rel);
    if (it != w_.local.end() && !it->second.dir) return false;
    if (it == w_.local.end()) w_.local[m.rel] = Node{true, "", w_.fresh("fid"), "", true, 0};
    const Node* s = w_.server_by_id(m.id);
    if (!s) return false;
    w_.base_put(w_.dir_row(m.rel, *s));
    return true;
  }

  bool effect(const A::Upload& u, const Snapshot&) {
    auto l = w_.local.find(u.rel);
    if (l == w_.local.end() || l->second.dir) return false;
    if (!server_dir_or_root(model::parent_rel(u.rel))) return false;
    auto it = w_.server.find(u.rel);
    if (it != w_.server.end()) {
      if (it->second.dir) return false;
      // Backup replaces whatever file the server has. Two-way needs the entity tag the plan was
      // made with, so a version that appeared in between isn't overwritten.
      bool overwrite = p_.mode == Mode::Backup || (u.if_match && it->second.etag == *u.if_match);
      if (!overwrite) {
        // The server keeps its version; with an entity tag that no longer matches the upload
        // becomes a conflict.
        return u.if_match ? report_conflict(u.rel, it->second.key) : false;
      }
    } else {
      it = w_.server.emplace(u.rel, Node{false, "", w_.fresh("id"), "", true, 0}).first;
    }
    Node& n = it->second;
    n.content = l->second.content;
    n.etag = w_.fresh("e");
    n.hashed = true;
    // The server takes over the local time, so server item and row agree about it afterwards.
    n.mtime = l->second.mtime;
    w_.base_put(w_.file_row(u.rel, n, hash_of(n.content)));
    return true;
  }

  bool effect(const A::Download& d, const Snapshot&) {
    const Node* s = w_.server_by_id(d.id);
    if (!s || s->dir) return false;
    Node server_copy = *s;
    if (!local_parents(d.rel)) return false;
    auto it = w_.local.find(d.rel);
    // With trash_existing whatever is in the way goes, a folder with its contents too. Without it
    // a file is replaced, but a folder stops the download.
    if (it != w_.local.end()) {
      if (d.trash_existing)
        erase_subtree(w_.local, d.rel);
      else if (it->second.dir)
        return false;
    }
    // The download is a new file on disk and so has a new identity, but it keeps the server's
    // time. It must be in the tree before file_row reads it.
    w_.local[d.rel] = Node{false, server_copy.content, w_.fresh("fid"), "", true, server_copy.mtime};
    w_.base_put(w_.file_row(d.rel, server_copy, hash_of(server_copy.content)));
    return true;
  }

  bool effect(const A::Link& k, const Snapshot& snap) {
    const Node* s = w_.server_by_id(k.id);
    if (!s) return false;
    if (s->dir) {
      w_.base_put(w_.dir_row(k.rel, *s));
      return true;
    }
    auto l = w_.local.find(k.rel);
    if (l == w_.local.end() || l->second.dir) return false;
    // Finds a hash for the row from the best source at hand: the scan's, then the server's, then
    // the earlier row's, and the content itself only when none of them has one.
    std::string hash;
    if (const LocalItem* scanned = snap.local_at(k.rel); scanned && scanned->hash)
      hash = *scanned->hash;
    else if (s->hashed)
      hash = hash_of(s->content);
    else if (auto b = w_.base.find(k.rel); b != w_.base.end() && b->second.hash)
      hash = *b->second.hash;
    else
      hash = hash_of(l->second.content);
    w_.base_put(w_.file_row(k.rel, *s, hash));
    return true;
  }

  bool effect(const A::Compare& c, const Snapshot& snap) {
    const Node* s = w_.server_by_id(c.id);
    auto l = w_.local.find(c.rel);
    if (!s || l == w_.local.end() || l->second.dir) return false;
    const LocalItem* scanned = snap.local_at(c.rel);
    std::string local_hash = scanned && scanned->hash ? *scanned->hash : hash_of(l->second.content);
    // Uses the server's real content even when it listed no hash, as if the file had been fetched
    // to compare. Equal contents only need a row; anything else is a conflict.
    if (local_hash == hash_of(s->content)) {
      w_.base_put(w_.file_row(c.rel, *s, local_hash));
      return true;
    }
    return report_conflict(c.rel, c.id);
  }

  bool effect(const A::Conflict& c, const Snapshot&) { return report_conflict(c.rel, c.id); }

  bool effect(const A::RemoteDelete& d, const Snapshot&) {
    std::string at;
    // An item that is already gone is no failure: the rows still have to go, or the deletion would
    // be planned again each round.
    if (w_.server_by_id(d.id, &at)) erase_subtree(w_.server, at);
    w_.base_delete_under(d.rel);
    return true;
  }

  bool effect(const A::LocalDelete& d, const Snapshot&) {
    erase_subtree(w_.local, d.rel);
    w_.base_delete_under(d.rel);
    return true;
  }

  // Drops rows and touches neither tree.
  bool effect(const A::Forget& f, const Snapshot&) {
    w_.base_delete_under(f.rel);
    return true;
  }

  bool effect(const A::Problem&, const Snapshot&) {
    r_.problem = true;
    return true;
  }

  // run deals with a hold before it gets to apply; the overload is there because the visit needs
  // one for each kind.
  bool effect(const A::HoldDeletes&, const Snapshot&) { return true; }

  // ---- properties ----

  void check_moves(const Plan& moves) {
    // Runs before any move of the batch is carried out, so all of them are held against the world
    // they were planned from.
    for (const Action& m : moves) {
      std::ostringstream who;
      who << m;
      if (const auto* lm = m.as<A::LocalMove>()) {
        if (!planner::safe_rel(lm->to) || lm->from.empty()) violation("unsafe local move " + who.str());
        if (w_.local.count(lm->to)) violation("local move onto an existing item " + who.str());
      } else if (const auto* rm = m.as<A::RemoteMove>()) {
        if (rm->to.empty() || rm->from.empty()) violation("remote move with an empty rel " + who.str());
        // The item itself may be at the target, so only another id there is a violation.
        auto it = w_.server.find(rm->to);
        if (it != w_.server.end() && it->second.key != rm->id)
          violation("remote move onto another server item " + who.str());
      } else {
        violation("move planning returned " + who.str());
      }
    }
  }

  // Counts the synced files that the plan would delete on the server. A folder counts by the file
  // rows under it: "d" with "d/x", "d/s" and "d/s/y" weighs 2, and an empty folder weighs nothing.
  // Deletions on disk don't count.
  std::uint64_t weight(const Plan& plan) const {
    std::uint64_t w = 0;
    for (const Action& a : plan) {
      const auto* d = a.as<A::RemoteDelete>();
      if (!d) continue;
      auto row = w_.base.find(d->rel);
      if (row == w_.base.end() || row->second.kind == ItemKind::File) {
        w += 1;
        continue;
      }
      for (const auto& [r, b] : w_.base) w += b.kind == ItemKind::File && at_or_under(r, d->rel);
    }
    return w;
  }

  // The plan to expect when deletions wait: all server deletions out, one HoldDeletes with their
  // weight in, and everything else unchanged. The sort puts the new action where action_order
  // wants it.
  static Plan held(const Plan& plan, std::uint64_t count) {
    Plan out;
    for (const Action& a : plan)
      if (!a.is<A::RemoteDelete>()) out.push_back(a);
    out.push_back(A::HoldDeletes{count});
    std::stable_sort(out.begin(), out.end(), planner::action_order);
    return out;
  }

  // Plans the same input without a limit to learn what would be deleted, then derives the expected
  // plan from its weight. For a weight of 3, limit 3 must let the deletions through and limit 2
  // must hold all of them, whatever limit the case itself has.
  void check_hold(const PlanInput& in, const Plan& plan) {
    PlanInput free_in = in;
    free_in.delete_limit = kNoLimit;
    Plan free_plan = planner::plan_content(free_in);
    std::uint64_t w = weight(free_plan);
    Plan want = w > in.delete_limit ? held(free_plan, w) : free_plan;
    if (plan != want)
      violation("hold: with limit " + std::to_string(in.delete_limit) + " and weight " + std::to_string(w) +
                " the plan should be\n" + show(want));
    // Nothing to hold, and w - 1 below would wrap to the largest value.
    if (w == 0) return;
    PlanInput at = in;
    at.delete_limit = w;
    if (planner::plan_content(at) != free_plan) violation("hold: a weight of exactly the limit must go ahead");
    at.delete_limit = w - 1;
    if (planner::plan_content(at) != held(free_plan, w)) violation("hold: one over the limit must hold");
  }

  void check_content(const PlanInput& in, const Plan& plan) {
    if (!std::is_sorted(plan.begin(), plan.end(), planner::action_order)) violation("plan not in order");
    // The pointers go into plan, which outlives the map. A rel can have one action, so the later
    // checks may look up "the" action of a path here.
    std::map<std::string, const Action*> by_rel;
    int holds = 0;
    for (const Action& a : plan) {
      std::ostringstream who;
      who << a;
      if (a.is<A::LocalMove>() || a.is<A::RemoteMove>()) violation("content plan holds a move " + who.str());
      // A hold isn't about one path, so it must leave the loop before the checks of the rel.
      if (a.is<A::HoldDeletes>()) {
        ++holds;
        continue;
      }
      if (a.rel().empty()) violation("action on the pair root " + who.str());
      if (!by_rel.emplace(std::string(a.rel()), &a).second) violation("two actions at one rel " + who.str());
      // These two create names on disk, so they need a usable one; other actions may name a server
      // item that can't exist here.
      if ((a.is<A::Download>() || a.is<A::LocalMkdir>()) && !planner::safe_rel(a.rel()))
        violation("unsafe name reaches the disk " + who.str());
    }
    if (holds > 1) violation("more than one HoldDeletes");
    check_hold(in, plan);
    check_folder_deletions(plan, by_rel);
    check_changed_items(by_rel);
  }

  void check_folder_deletions(const Plan& plan, const std::map<std::string, const Action*>& by_rel) {
    for (const Action& a : plan) {
      bool local_delete = a.is<A::LocalDelete>();
      if (!local_delete && !a.is<A::RemoteDelete>()) continue;
      std::string d(a.rel());
      // Deleting a folder takes everything under it, so a second action there would act on
      // something already gone or undo the deletion.
      for (const auto& [r, other] : by_rel)
        if (strictly_under(r, d)) {
          std::ostringstream os;
          os << *other << " lies under " << a;
          violation(os.str());
        }
      if (p_.mode != Mode::TwoWay) continue;
      // Everything listed under the folder must be synced, unchanged and not in conflict.
      auto row = w_.base.find(d);
      if (row == w_.base.end() || row->second.kind != ItemKind::Dir) continue;
      std::ostringstream who;
      who << a;
      for (const auto& [r, b] : w_.base)
        if (strictly_under(r, d) && b.conflict_id) violation(who.str() + " takes a file in conflict: " + r);
      // The deletion takes things from this side. The other side is where the folder has already
      // gone, and it must list nothing under it any more.
      const Tree& kept_side = local_delete ? w_.local : w_.server;
      const Tree& gone_side = local_delete ? w_.server : w_.local;
      for (const auto& [r, n] : kept_side) {
        if (!strictly_under(r, d)) continue;
        auto b = w_.base.find(r);
        bool synced = b != w_.base.end() && (b->second.kind == ItemKind::Dir) == n.dir;
        // Compares with the real content and not with the scan's hash, so a change in a file the
        // planner saw without a hash is caught too.
        if (!synced || (!n.dir && b->second.hash != hash_of(n.content)))
          violation(who.str() + " takes an item that isn't synced and unchanged: " + r);
      }
      for (const auto& [r, n] : gone_side)
        if (strictly_under(r, d)) violation(who.str() + " while the other side still lists " + r);
    }
  }

  // An item whose content changed on one side since its synced row is never deleted nor
  // overwritten by the other side's content.
  void check_changed_items(const std::map<std::string, const Action*>& by_rel) {
    for (const auto& [rel, b] : w_.base) {
      if (b.kind != ItemKind::File || b.conflict_id || !b.hash) continue;
      auto l = w_.local.find(rel);
      auto s = w_.server.find(rel);
      // Judged by the real contents. The planner may not have known of the change for lack of a
      // hash, which is why Compare is among the allowed answers.
      bool local_changed = l != w_.local.end() && !l->second.dir && hash_of(l->second.content) != *b.hash;
      bool server_changed = s != w_.server.end() && !s->second.dir && hash_of(s->second.content) != *b.hash;
      if (p_.mode == Mode::Backup) server_changed = false;  // the computer is the source
      if (!local_changed && !server_changed) continue;
      auto found = by_rel.find(rel);
      const Action* here = found == by_rel.end() ? nullptr : found->second;
      std::string what = std::string(local_changed ? "changed here" : "") +
                         (local_changed && server_changed ? " and " : "") + (server_changed ? "changed on the server" : "");
      // Looks at actions on the folders above as well, since deleting "d" also deletes "d/x".
      for (const auto& [r, a] : by_rel) {
        if (!at_or_under(rel, r)) continue;
        if (local_changed && a->is<A::LocalDelete>()) violation(rel + " " + what + " is deleted here by " + r);
        if (server_changed && a->is<A::RemoteDelete>()) violation(rel + " " + what + " is deleted on the server by " + r);
      }
      // These four lose no content. Link belongs here because both sides may have arrived at the
      // same content. Upload and Download are added only when the side they overwrite is
      // unchanged, so with changes on both sides neither is allowed.
      std::set<ActionKind> allowed = {ActionKind::Link, ActionKind::Compare, ActionKind::Conflict, ActionKind::Problem};
      if (!server_changed) allowed.insert(ActionKind::Upload);
      if (!local_changed) allowed.insert(ActionKind::Download);
      // Under a path whose kinds differ on the two sides everything waits with that problem.
      bool waits = here == nullptr && std::any_of(by_rel.begin(), by_rel.end(), [&](const auto& e) {
        return e.second->template is<A::Problem>() && e.first != rel && at_or_under(rel, e.first);
      });
      if (!waits && (here == nullptr || !allowed.count(here->kind()))) {
        std::ostringstream os;
        os << rel << " " << what << " gets ";
        if (here)
          os << *here;
        else
          os << "nothing";
        violation(os.str());
      }
    }
  }

  void check_same_trees() {
    // All rels of both sides together, so an item missing on either one is noticed. Kinds,
    // contents and rows must match; times may differ.
    std::set<std::string> rels;
    for (const auto& [r, n] : w_.local) rels.insert(r);
    for (const auto& [r, n] : w_.server) rels.insert(r);
    for (const auto& r : rels) {
      auto l = w_.local.find(r);
      auto s = w_.server.find(r);
      if (l == w_.local.end() || s == w_.server.end()) {
        violation("after syncing, " + r + " exists only " + (l == w_.local.end() ? "on the server" : "here"));
        continue;
      }
      if (l->second.dir != s->second.dir || l->second.content != s->second.content)
        violation("after syncing, " + r + " differs between the two sides");
      if (!w_.base.count(r)) violation("after syncing, " + r + " has no synced row");
    }
  }

  Gen g_;
  Params p_;
  World w_;
  Report r_;
  // The answer to a hold, kept for the next round: accept_next_ lifts the limit, restore_next_
  // asks the planner to bring back what was deleted here. At most one is set.
  bool accept_next_ = false;
  bool restore_next_ = false;
};

// Seeds that once failed, run in CI beside the default range.
constexpr std::uint64_t kOnceFailed[] = {6028088, 6274684};

std::vector<std::uint64_t> seeds() {
  std::uint64_t start = 0, count = 3000;
  bool chosen = false;
  if (const char* env = std::getenv("VESK_PLANNER_SEEDS")) {
    std::string v(env);
    // "5:2" gives seeds 5 and 6, and "5" alone gives one case. Text that isn't a number makes
    // stoull throw, which fails the test. A chosen range leaves out the seeds that once failed, so
    // a replay runs just what was asked for.
    auto colon = v.find(':');
    start = std::stoull(v.substr(0, colon));
    count = colon == std::string::npos ? 1 : std::stoull(v.substr(colon + 1));
    chosen = true;
  }
  std::vector<std::uint64_t> out;
  for (std::uint64_t seed = start; seed < start + count; ++seed) out.push_back(seed);
  if (!chosen) out.insert(out.end(), std::begin(kOnceFailed), std::end(kOnceFailed));
  return out;
}

TEST(PlannerProperties, RandomPairs) {
  const std::vector<std::uint64_t> all = seeds();
  const std::size_t count = all.size();
  int failures = 0;
  std::uint64_t converged = 0, conflicts = 0, problems = 0, holds = 0, failed = 0;
  std::map<int, std::uint64_t> rounds;
  std::set<ActionKind> kinds;
  std::map<ActionKind, int> failed_kinds;
  for (std::uint64_t seed : all) {
    Report r = Driver(seed).run();
    converged += r.converged;
    conflicts += r.conflict;
    problems += r.problem;
    holds += r.held;
    failed += r.failed;
    rounds[r.rounds]++;
    kinds.insert(r.kinds.begin(), r.kinds.end());
    for (auto [k, n] : r.failed_kinds) failed_kinds[k] += n;
    if (std::getenv("VESK_PLANNER_TRACE")) std::cout << "seed " << seed << "\n" << r.trace.str();
    if (r.violations.empty()) continue;
    std::ostringstream os;
    os << "seed " << seed << " (replay with VESK_PLANNER_SEEDS=" << seed << ":1)\n";
    for (const auto& v : r.violations) os << "  " << v << "\n";
    // The trace is long, so it is printed for the first failing case or when a single one is
    // replayed; the others name their seed for a replay.
    if (failures == 0 || count == 1) os << r.trace.str();
    ADD_FAILURE() << os.str();
    if (++failures >= 5) break;
  }
  std::cout << "cases " << count << ": settled two-way pairs compared " << converged << ", with conflicts "
            << conflicts << ", with problems " << problems << ", held " << holds << ", with failed actions "
            << failed << "; rounds:";
  for (const auto& [n, c] : rounds) std::cout << " " << n << "=" << c;
  std::cout << "; failed:";
  for (const auto& [k, n] : failed_kinds) std::cout << " " << kind_name(k) << "=" << n;
  std::cout << "\n";
  // The generator must keep reaching every kind of action, or the properties prove little.
  if (count >= 1000) {
    // Counts up to HoldDeletes as the last kind, so a kind added after it would escape this check.
    for (int k = 0; k <= static_cast<int>(ActionKind::HoldDeletes); ++k)
      EXPECT_TRUE(kinds.count(static_cast<ActionKind>(k))) << "no case planned " << kind_name(static_cast<ActionKind>(k));
    // Guards against a generator that makes nearly every case end in a conflict or problem, where
    // the trees are never compared. With the default 3002 cases more than 750 must be.
    EXPECT_GT(converged, count / 4);
  }
}

}  // namespace
}  // namespace vesk
