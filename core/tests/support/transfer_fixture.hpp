// One engine with one pair ("local" under the scratch folder, "/sync" on the fake server) for the
// transfer tests: files put on the server with their server rows stored, local files written with
// a chosen time, the pass's view gathered from the disk and the state database, and the pool's
// jobs run and joined as a pass runs them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/job.hpp"
#include "engine/pool.hpp"
#include "ignore.hpp"
#include "localfs.hpp"
#include "planner.hpp"
#include "support/engine_fixture.hpp"

namespace vesk::testing {

inline constexpr std::int64_t kOldMs = 1'600'000'000'000;  // long before the busy window

// "done", "wait: {reason}" or "failed: {error with causes}".
inline std::string describe(const Outcome& o) {
  if (std::holds_alternative<Outcome::Done>(o.value)) return "done";
  if (const auto* n = std::get_if<Outcome::NotReady>(&o.value)) return "wait: " + n->reason;
  return "failed: " + std::get<Outcome::Failed>(o.value).error.display();
}

struct TransferFixture : EngineFixture {
  std::optional<EngineCreated> made;

  void SetUp() override {
    dir.mkdir("local");
    auto opts = options();
    opts.trash_dir = dir.mkdir("trash");
    made.emplace(make(config({pair("p1", dir.path("local"), "/sync")}), opts));
    eng().quick_transfers = true;
    eng().part_limit = server.options().part_size;
    eng().online = true;
    for (auto& p : eng().pairs) p.scopes.clear();
  }

  Engine& eng() { return made->engine; }
  const PairConfig& pc() { return eng().pairs.at(0).config; }
  std::filesystem::path local(std::string_view rel) const { return dir.path("local/" + std::string(rel)); }

  // A file on the server under "/sync", its row stored as the change feed would.
  Entry put_server(std::string_view rel, std::string content, std::int64_t mtime = kOldMs) {
    auto e = server.store().put_file("/sync/" + std::string(rel), std::move(content), mtime);
    EXPECT_TRUE(e);
    EXPECT_TRUE(eng().state.remote_put(*e));
    return *e;
  }

  void write_local(std::string_view rel, std::string_view content, std::int64_t mtime = kOldMs) {
    auto p = dir.write("local/" + std::string(rel), content);
    struct timespec t[2] = {{mtime / 1000, (mtime % 1000) * 1'000'000}, {mtime / 1000, (mtime % 1000) * 1'000'000}};
    ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
  }
  // Records rel as synced at the server item's version, with the old time the local files get.
  bool synced_at(std::string_view rel, const Entry& e) {
    BaseItem row;
    row.rel = std::string(rel);
    row.item_id = e.id;
    row.etag = e.etag;
    row.hash = e.hash;
    row.size = static_cast<std::int64_t>(e.size);
    row.mtime = kOldMs;
    return eng().state.base_put(pc().id, row).has_value();
  }
  std::string read_local(std::string_view rel) const { return dir.read("local/" + std::string(rel)); }
  bool exists_local(std::string_view rel) const {
    struct ::stat st;
    return ::lstat(local(rel).c_str(), &st) == 0;
  }

  // The pass's view: the disk as scanned now, each file hashed, the base rows and server rows.
  Gathered view() {
    auto rules = IgnoreRules::load(pc().local_path);
    auto scanned = localfs::scan(pc().local_path, "", rules);
    EXPECT_TRUE(scanned);
    std::vector<LocalItem> items = scanned ? *scanned : std::vector<LocalItem>{};
    for (auto& i : items)
      if (!i.is_dir) {
        auto h = localfs::sha256_file(pc().local_path, i.rel);
        if (h) i.hash = *h;
      }
    auto base = eng().state.base_under(pc().id, "");
    return Gathered::create(base ? *base : std::vector<BaseItem>{}, std::move(items), {}, {});
  }

  static Action download(std::string rel, std::string id, bool trash = false) {
    return Action{Action::Download{std::move(rel), std::move(id), trash}};
  }
  static Action upload(std::string rel, std::optional<std::string> replace = std::nullopt,
                       std::optional<std::string> if_match = std::nullopt) {
    return Action{Action::Upload{std::move(replace), std::move(if_match), std::move(rel)}};
  }

  // Runs the actions as a pass does: pooled ones into a pool joined at the end, the others in the
  // pass, each settled. The outcomes the engine recorded are in its activity and retry table.
  Result<void> run(const std::vector<Action>& actions, const Gathered& v) {
    Pool pool;
    std::vector<std::uint64_t> bytes(actions.size(), 0);
    Result<void> stop;
    for (std::size_t i = 0; i < actions.size() && stop; ++i) {
      Dispatched d = eng().dispatch(pc(), actions[i], v);
      if (auto* pooled = d.as<Dispatched::Pooled>()) {
        while (stop && pool.must_wait(pooled->job)) stop = eng().await_job(pc(), pool, v, actions, bytes);
        if (stop) eng().start_job(pool, i, std::move(pooled->job));
      } else if (auto* wait = d.as<Dispatched::NotReady>()) {
        stop = eng().settle(pc().id, actions[i], Outcome::not_ready(wait->reason), bytes[i]);
      } else {
        stop = eng().settle(pc().id, actions[i], eng().execute(pc(), actions[i], v), bytes[i]);
      }
    }
    while (!pool.empty()) {
      auto r = eng().join_next_job(pc(), pool, v, actions, bytes, false);
      if (stop && !r) stop = std::move(r);
    }
    return stop;
  }

  // The newest activity text of a rel, or "".
  std::string last_activity(std::string_view rel) {
    for (const auto& a : eng().activity)
      if (a.rel == rel) return a.kind + ": " + a.text;
    return "";
  }
  // The reason the retry table holds for a rel, through the newest "Waiting" or "error" entry.
  bool waiting(std::string_view rel) { return eng().retries.contains(RetryKey{pc().id, std::string(rel)}); }
};

}  // namespace vesk::testing
