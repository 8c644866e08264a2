// An engine over a real temporary state folder, a real SQLite database and the fake server, with
// a hand-moved clock. Tests reach into the engine's fields as the run loop would.
//
// EngineFixture makes engines from a configuration. SyncFixture adds what tests of passes and
// actions need: pair folders made for them, one engine driven by direct calls on the test's
// thread, calls that act as another device on the fake server's store, and readers of the
// engine's tables.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "fake_server.hpp"
#include "localfs.hpp"
#include "model.hpp"
#include "support/api_support.hpp"
#include "support/scratch_dir.hpp"
#include "util/clock.hpp"

namespace vesk::testing {

// Polls a condition until it holds; fails the test with `what` when the hang guard passes first.
inline bool eventually(const std::function<bool()>& cond, const std::string& what,
                       std::chrono::milliseconds guard = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "gave up waiting for " << what;
      return false;
    }
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct EngineFixture : ::testing::Test {
  NoProxyEnv no_proxy;
  fake::FakeServer server;
  std::string token;
  test::ScratchDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  EngineFixture() {
    server.add_account("ann", "secret");
    token = server.issue_token("ann");
  }

  std::filesystem::path data_dir() const { return dir.path("state"); }

  PairConfig pair(std::string id, std::filesystem::path local, std::string remote, bool paused = false) const {
    PairConfig p;
    p.id = std::move(id);
    p.local_path = std::move(local);
    p.remote_path = std::move(remote);
    p.paused = paused;
    return p;
  }

  AgentConfig config(std::vector<PairConfig> pairs = {}) const {
    AgentConfig c;
    c.server_url = server.url();
    c.username = "ann";
    c.device_id = "0123456789abcdef";
    c.device_name = "test computer";
    c.pairs = std::move(pairs);
    return c;
  }

  Timings timings() const {
    Timings t;
    t.clock = clock;
    return t;
  }

  EngineOptions options() const {
    EngineOptions o;
    o.data_dir = data_dir();
    return o;
  }

  EngineCreated make(AgentConfig cfg, std::optional<EngineOptions> opts = std::nullopt) {
    auto made = Engine::create(std::move(cfg), token, opts ? *opts : options(), timings());
    if (!made) {
      ADD_FAILURE() << made.error().display();
      std::abort();
    }
    return std::move(*made);
  }
};

// Every wait of the engine shrunk to a few milliseconds, on the given clock.
inline Timings shrunk_timings(std::shared_ptr<const Clock> clock) {
  using std::chrono::milliseconds;
  Timings t;
  t.clock = std::move(clock);
  t.settle = milliseconds(1);
  t.retry_relook = milliseconds(1'000);
  t.retry_base = milliseconds(10);
  t.retry_cap = milliseconds(100);
  t.busy_retry = milliseconds(10);
  t.heartbeat_spacing = milliseconds(10);
  t.side_pass_after = milliseconds(20);
  t.debounce = milliseconds(20);
  t.debounce_tick = milliseconds(5);
  t.recent_change = milliseconds(10);
  t.hash_anyway_after = milliseconds(100);
  return t;
}

// One pair of a SyncFixture engine: its local folder under the scratch folder ("pairs/{id}"
// when none is given) and its server folder.
struct PairSpec {
  std::string id;
  std::string remote;
  std::string folder = {};
  bool make_folder = true;  // false: the local folder is left missing
};

// One engine over pair folders, driven on the test's thread. Its clock is hand-moved and starts
// at the real time, so the times of files written by the test agree with it; deletions go to a
// trash folder inside the scratch folder.
struct SyncFixture : EngineFixture {
  std::optional<EngineCreated> made;

  SyncFixture() { clock = std::make_shared<ManualClock>(localfs::now_ms()); }

  Engine& engine() { return made->engine; }
  EngineHandle& handle() { return made->handle; }

  std::filesystem::path trash_dir() const { return dir.path("trash"); }
  std::string folder_of(const PairSpec& p) const { return p.folder.empty() ? "pairs/" + p.id : p.folder; }

  // Makes the pairs' folders and the engine; the first whole-pair scopes of the pairs are taken
  // off, so a test sees what its own steps push.
  Engine& start(const std::vector<PairSpec>& pairs, std::optional<Timings> t = std::nullopt) {
    std::vector<PairConfig> configs;
    for (const auto& p : pairs) {
      if (p.make_folder) dir.mkdir(folder_of(p));
      configs.push_back(pair(p.id, dir.path(folder_of(p)), p.remote));
    }
    dir.mkdir("trash");
    EngineOptions o = options();
    o.trash_dir = trash_dir();
    auto created = Engine::create(config(std::move(configs)), token, o, t ? std::move(*t) : shrunk_timings(clock));
    if (!created) {
      ADD_FAILURE() << created.error().display();
      std::abort();
    }
    made.emplace(std::move(*created));
    for (auto& p : engine().pairs) p.scopes.clear();
    return engine();
  }

  // The pair's runtime record and its index in the engine's list; a test naming a pair the
  // engine doesn't have is a broken test.
  std::size_t index_of(std::string_view pair_id) {
    for (std::size_t i = 0; i < engine().pairs.size(); ++i)
      if (engine().pairs[i].config.id == pair_id) return i;
    ADD_FAILURE() << "no pair " << pair_id;
    std::abort();
  }
  PairRt& rt(std::string_view pair_id) { return engine().pairs[index_of(pair_id)]; }
  const PairConfig& pair_config(std::string_view pair_id) { return rt(pair_id).config; }
  std::filesystem::path local(std::string_view pair_id) { return pair_config(pair_id).local_path; }
  // Takes the pair's pending scopes, leaving it none.
  std::vector<Scope> take_scopes(std::string_view pair_id) { return std::exchange(rt(pair_id).scopes, {}); }

  // ---- the pair's local folder ----
  std::filesystem::path write_local(std::string_view pair_id, std::string_view rel, std::string_view content = {}) {
    return write_file(local(pair_id) / std::string(rel), content);
  }
  std::filesystem::path mkdir_local(std::string_view pair_id, std::string_view rel) {
    auto p = local(pair_id) / std::string(rel);
    std::filesystem::create_directories(p);
    return p;
  }

  // ---- another device on the server ----
  // Writes a file (and the folders above it); a new version of an existing file keeps its id.
  Entry server_write(std::string_view path, std::string content = {}, std::int64_t mtime = 1'700'000'000'000) {
    return must(server.store().put_file(path, std::move(content), mtime), "write", path);
  }
  Entry server_mkdir(std::string_view path) { return must(server.store().mkdirs(path), "mkdir", path); }
  Entry server_move(std::string_view path, std::string_view to_parent) {
    return outcome(server.store().move(server_id(path), to_parent), "move", path);
  }
  Entry server_rename(std::string_view path, std::string_view name) {
    return outcome(server.store().rename(server_id(path), name), "rename", path);
  }
  void server_delete(std::string_view path) {
    auto r = server.store().remove(server_id(path));
    if (!r) ADD_FAILURE() << "delete " << path << ": " << r.error().message;
  }
  // Forgets the change history: every cursor given out before is answered with 410.
  void server_reset_history() { server.store().reset_history(); }
  std::optional<Entry> server_stat(std::string_view path) { return server.store().stat(path); }
  std::string server_id(std::string_view path) {
    auto e = server.store().stat(path);
    if (!e) ADD_FAILURE() << "nothing on the server at " << path;
    return e ? e->id : std::string();
  }

  // ---- the engine's tables ----
  // Every path of the remote table, sorted.
  std::vector<std::string> remote_paths() {
    auto rows = engine().state.remote_under("/", "");
    if (!rows) ADD_FAILURE() << rows.error().display();
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back("/" + r.rel);
    std::ranges::sort(out);
    return out;
  }
  std::optional<Entry> remote_row(std::string_view path) { return engine().state.remote_at(path); }
  // Every rel of the pair's base table, sorted.
  std::vector<std::string> base_rels(std::string_view pair_id) {
    auto rows = engine().state.base_under(pair_id, "");
    if (!rows) ADD_FAILURE() << rows.error().display();
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.rel);
    std::ranges::sort(out);
    return out;
  }
  std::optional<BaseItem> base_row(std::string_view pair_id, std::string_view rel) {
    return engine().state.base_get(pair_id, rel);
  }
  std::optional<std::string> meta(std::string_view key) { return engine().state.meta(key); }

  // Records as synced every item that the pair's server rows and its local folder both hold at
  // the same rel, as a finished pass would (files with the server's hash, the local size, time
  // and identity). Gives the count of rows written.
  std::size_t record_synced(std::string_view pair_id) {
    const PairConfig& pc = pair_config(pair_id);
    auto rows = engine().state.remote_under(pc.remote_path, "");
    if (!rows) {
      ADD_FAILURE() << rows.error().display();
      return 0;
    }
    std::vector<BaseItem> items;
    for (const auto& r : *rows) {
      if (r.rel.empty()) continue;
      struct ::stat st {};
      if (::lstat((pc.local_path / r.rel).c_str(), &st) != 0 || S_ISDIR(st.st_mode) != r.is_dir) continue;
      BaseItem b;
      b.rel = r.rel;
      b.kind = r.is_dir ? ItemKind::Dir : ItemKind::File;
      b.item_id = r.id;
      b.etag = r.etag;
      if (!r.is_dir) {
        b.hash = r.hash;
        b.size = st.st_size;
        b.mtime = localfs::mtime_ms(st);
      }
      b.file_id = localfs::file_id(pc.local_path, r.rel);
      items.push_back(std::move(b));
    }
    auto put = engine().state.base_put_all(pc.id, items);
    if (!put) ADD_FAILURE() << put.error().display();
    return items.size();
  }

 private:
  static std::filesystem::path write_file(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "can't write " << p;
    return p;
  }
  static Entry must(std::optional<Entry> e, std::string_view what, std::string_view path) {
    if (!e) {
      ADD_FAILURE() << what << " " << path << " failed on the server";
      return {};
    }
    return std::move(*e);
  }
  static Entry outcome(fake::Outcome<Entry> e, std::string_view what, std::string_view path) {
    if (!e) {
      ADD_FAILURE() << what << " " << path << ": " << e.error().message;
      return {};
    }
    return std::move(*e);
  }
};

}  // namespace vesk::testing
