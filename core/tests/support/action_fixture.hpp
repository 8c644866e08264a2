// One engine with one pair ("p": the local folder pairs/p, the server folder "/sync") for tests
// that carry out single actions: the pass's view made from the folder as it is now, the server's
// items recorded in the remote table, and outcomes written as text.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "fake_server.hpp"
#include "ignore.hpp"
#include "localfs.hpp"
#include "planner.hpp"
#include "support/engine_fixture.hpp"

namespace vesk::testing {

// "done", "not ready: {reason}" or "failed: {error with its causes}".
inline std::string outcome_text(const Outcome& o) {
  if (std::holds_alternative<Outcome::Done>(o.value)) return "done";
  if (const auto* n = std::get_if<Outcome::NotReady>(&o.value)) return "not ready: " + n->reason;
  return "failed: " + std::get<Outcome::Failed>(o.value).error.display();
}

struct ActionFixture : SyncFixture {
  ActionFixture() {
    server_mkdir("/sync");
    start({{"p", "/sync"}});
  }

  const PairConfig& pc() { return pair_config("p"); }
  std::filesystem::path at(std::string_view rel) { return local("p") / std::string(rel); }

  // The pass's view: every base row of the pair and the folder as gathering finds it now (with
  // identities and hashes).
  Gathered view() {
    auto local = localfs::scan(pc().local_path, "", IgnoreRules::load(pc().local_path));
    EXPECT_TRUE(local) << local.error().display();
    for (auto& item : *local) {
      item.file_id = localfs::file_id(pc().local_path, item.rel);
      if (!item.is_dir) item.hash = localfs::sha256_file(pc().local_path, item.rel).value();
    }
    auto base = engine().state.base_under("p", "");
    EXPECT_TRUE(base) << base.error().display();
    return Gathered::create(std::move(*base), std::move(*local), {}, {});
  }

  Outcome run(Action action, const Gathered& view) { return engine().execute(pc(), action, view); }
  Outcome run(Action action) { return run(std::move(action), view()); }

  // The server item at the path, also stored in the remote table as the change feed would.
  Entry known(std::string_view path) {
    auto e = server_stat(path);
    if (!e) {
      ADD_FAILURE() << "nothing on the server at " << path;
      return {};
    }
    EXPECT_TRUE(engine().state.remote_put(*e));
    return *e;
  }
  // A server item that exists only in the test.
  static Entry entry_at(std::string id, std::string path, ItemKind kind = ItemKind::File) {
    Entry e;
    e.id = std::move(id);
    e.name = model::base_name(path);
    e.path = std::move(path);
    e.kind = kind;
    e.etag = "e-" + e.id;
    return e;
  }
  // A base row for rel linked to the server item, as a finished pass leaves it.
  void synced(std::string_view rel, const Entry& e) {
    BaseItem b;
    b.rel = std::string(rel);
    b.item_id = e.id;
    b.etag = e.etag;
    b.kind = e.kind;
    b.hash = e.hash;
    struct ::stat st {};
    if (::lstat(at(rel).c_str(), &st) == 0 && e.kind == ItemKind::File) {
      b.size = st.st_size;
      b.mtime = localfs::mtime_ms(st);
    }
    b.file_id = localfs::file_id(pc().local_path, rel);
    EXPECT_TRUE(engine().state.base_put("p", b));
  }

  bool local_exists(std::string_view rel) {
    struct ::stat st {};
    return ::lstat(at(rel).c_str(), &st) == 0;
  }
  std::string read_local(std::string_view rel) {
    std::ifstream in(at(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names in the trash folder, sorted.
  std::vector<std::string> trashed() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(trash_dir())) out.push_back(e.path().filename());
    std::ranges::sort(out);
    return out;
  }
  // Every path under the scratch folder (state folder left out), sorted: what a test wrote.
  std::vector<std::string> everything() {
    std::vector<std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(dir.root());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      auto rel = std::filesystem::relative(it->path(), dir.root()).native();
      if (rel == "state" || rel.starts_with("state/")) continue;
      out.push_back(rel);
    }
    std::ranges::sort(out);
    return out;
  }
  // The newest activity entry as "kind rel: text".
  std::string last_activity() {
    if (engine().activity.empty()) return "";
    const auto& a = engine().activity.front();
    return a.kind + " " + a.rel + ": " + a.text;
  }
  // Method and path of every request to the file operations, in order.
  std::vector<std::string> file_ops() {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path.starts_with("/api/v1/files/") && r.path != "/api/v1/files/stat") out.push_back(r.path);
    return out;
  }
};

}  // namespace vesk::testing
