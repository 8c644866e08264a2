/*
 * Runs the engine on a thread of its own against an in-process fake server, and gives tests the
 * means to edit either side and look at the outcome. The constructor sets the timings, folders and
 * account; start() turns them into a configuration, creates the engine and keeps its handle and
 * probe, which the sending and waiting methods need. Local edits go straight to the disk and
 * server edits straight to the fake store, so the engine learns of both by its own means. The
 * usual order is start, edit, wait until idle, then compare the two trees.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "util/log.hpp"

namespace vesk::e2e {

namespace {

Timings shrunk() {
  using std::chrono::milliseconds;
  Timings t;
  t.settle = milliseconds(1);
  t.retry_base = milliseconds(10);
  // Also the line wait_idle() draws between busy and quiet: with 100 ms here, work due in 40 ms
  // keeps it waiting, while a cycle timer 60 s away doesn't.
  t.retry_cap = milliseconds(100);
  t.busy_retry = milliseconds(10);
  t.heartbeat_spacing = milliseconds(50);
  t.side_pass_after = milliseconds(20);
  t.debounce = milliseconds(20);
  t.debounce_tick = milliseconds(5);
  t.recent_change = milliseconds(10);
  t.hash_anyway_after = milliseconds(100);
  t.upload_quiet = milliseconds(15);
  t.last_heartbeat = milliseconds(1'000);
  return t;
}

}  // namespace

Harness::Harness(std::vector<HarnessPair> pairs)
    : server_(std::make_unique<fake::FakeServer>()), pairs_(std::move(pairs)) {
  timings = shrunk();
  options.data_dir = dir_.path("state");
  options.trash_dir = dir_.path("trash");
  options.cycle_timer = std::chrono::seconds(60);
  server_->add_account("ann", "secret");
  // VESK_E2E_LOG=1 shows the engine's own log lines down to debug while a test runs.
  if (std::getenv("VESK_E2E_LOG") != nullptr)
    log::set_filter([](log::Level level, std::string_view) { return level >= log::Level::Debug; });
  token_ = server_->issue_token("ann");
}

// Covers a test that returns early without stop(). The handle has to go before the join, or the
// join would wait on a loop that nothing ends. After a stop() the thread is no longer joinable and
// nothing is left to do here.
Harness::~Harness() {
  if (thread_.joinable()) {
    handle_.reset();  // a closed command queue ends the loop
    thread_.join();
  }
}

void Harness::start() {
  AgentConfig cfg = prepare_config();
  for (auto& pc : cfg.pairs) pc.mode = Mode::TwoWay;  // a pair's mode is for engines run elsewhere
  // A harness may start again on the same folders after a stop.
  ended_ = std::make_shared<std::atomic<bool>>(false);
  auto made = Engine::create(std::move(cfg), token_, options, timings);
  ASSERT_TRUE(made) << made.error().display();
  handle_ = std::move(made->handle);
  probe_ = made->engine.probe;
  // Set before the thread exists, so the loop can't run without knowing the fence's name. The
  // probe pointer is likewise taken before the engine is moved into the thread.
  probe_->fence_name = std::string(kFence);
  // The thread holds its own reference to this run's flag, so a later start(), which puts a new
  // flag in ended_, doesn't share one with an earlier run.
  thread_ = std::jthread([e = std::move(made->engine), c = std::move(made->commands), ended = ended_]() mutable {
    Engine::run(std::move(e), std::move(c));
    ended->store(true);
  });
}

AgentConfig Harness::prepare_config() {
  AgentConfig cfg;
  cfg.server_url = server_->url();
  cfg.username = "ann";
  cfg.device_id = "0123456789abcdef";
  cfg.device_name = "headless";
  for (const auto& p : pairs_) {
    std::filesystem::create_directories(dir_.path("pairs/" + p.id));
    server_->store().mkdirs(p.remote);
    PairConfig pc;
    pc.id = p.id;
    pc.local_path = dir_.path("pairs/" + p.id);
    pc.remote_path = p.remote;
    pc.first_sync = p.first_sync;
    pc.mode = p.mode;
    cfg.pairs.push_back(std::move(pc));
  }
  std::filesystem::create_directories(dir_.path("trash"));
  return cfg;
}

// Does nothing when no thread runs, so a second call is harmless. The handle is kept, so status()
// can still be read after the loop has ended.
void Harness::stop() {
  if (!thread_.joinable()) return;
  send(Command{Command::Stop{}});
  thread_.join();
}

bool Harness::send(Command command) { return handle_ && handle_->send(std::move(command)); }

bool Harness::wait_idle(std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  // A wait that began after this call: whatever was queued before it has been taken in.
  const auto after = probe_->idle_waits.load();
  // Every edit before the fence reaches the watcher before it.
  const auto fenced = std::chrono::steady_clock::now();
  bool fence = false;
  // A pair folder that a test has removed is skipped. If none is left, fence stays false and the
  // quiet check no longer asks for a fence event, which could never come.
  auto write_fences = [&] {
    for (const auto& p : pairs_) {
      std::error_code ec;
      if (!std::filesystem::is_directory(local(p.id), ec)) continue;
      std::ofstream(local(p.id) / std::string(kFence), std::ios::binary | std::ios::trunc) << "fence";
      fence = true;
    }
  };
  write_fences();
  // Rewritten no faster than the watcher's quiet time, or the fence's own events never settle.
  const auto rewrite_every = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(100), 2 * timings.debounce);
  auto rewrite_at = fenced + rewrite_every;
  // Taken before the first write, so an event left from an earlier wait's fence is older than this
  // and doesn't count.
  const auto fence_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(fenced.time_since_epoch()).count();
  for (;;) {
    // Just after the start the watcher may not watch yet: a later write of the fence tells too.
    if (fence && probe_->fence_event_ns.load() < fence_ns && std::chrono::steady_clock::now() > rewrite_at) {
      write_fences();
      rewrite_at = std::chrono::steady_clock::now() + rewrite_every;
    }
    const auto r = probe_->read();
    // Every condition must hold in the same reading. The idle wait count must have grown past the
    // one noted at the start, since a loop already waiting then may not have seen the latest
    // edits. The feed position is compared only when online, because an engine cut off from the
    // server can't catch up.
    const bool quiet = r.waiting && r.idle_waits > after && !r.runnable &&
                       r.next_due_ms >= timings.retry_cap.count() && (!fence || r.fence_event_ns >= fence_ns) &&
                       (!r.online || r.cursor == server_->store().latest_cursor());
    if (quiet) return true;
    // A loop that has ended will never become idle, so this fails at once instead of using up the
    // guard.
    if (ended_->load() || std::chrono::steady_clock::now() > end) {
      auto text = status().to_pretty_text();
      ADD_FAILURE() << "the engine never went idle (waiting " << probe_->waiting.load() << ", runnable "
                    << probe_->runnable.load() << ", next due in " << probe_->next_due_ms.load()
                    << " ms, fence seen " << (!fence || probe_->fence_event_ns.load() >= fence_ns)
                    << ", cursor " << probe_->cursor() << " of " << server_->store().latest_cursor()
                    << "); its status: " << (text ? *text : "?");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Needs start() first, as it reads through the handle. The condition is tried before the clock, so
// one that already holds passes even with a guard of zero.
bool Harness::wait_for(const std::function<bool(const Status&)>& cond, std::string_view what,
                       std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!handle_->status.read(cond)) {
    if (std::chrono::steady_clock::now() > end) {
      auto text = status().to_pretty_text();
      ADD_FAILURE() << "gave up waiting for " << what << "; the status: " << (text ? *text : "?");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::filesystem::path Harness::local(std::string_view pair_id) const { return dir_.path("pairs/" + std::string(pair_id)); }

void Harness::write_local(std::string_view pair_id, std::string_view rel, std::string_view content) {
  const auto p = local(pair_id) / std::string(rel);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

void Harness::mkdir_local(std::string_view pair_id, std::string_view rel) {
  std::filesystem::create_directories(local(pair_id) / std::string(rel));
}

void Harness::remove_local(std::string_view pair_id, std::string_view rel) {
  std::filesystem::remove_all(local(pair_id) / std::string(rel));
}

// The target's parent folders are made first because a rename doesn't create them.
void Harness::move_local(std::string_view pair_id, std::string_view from, std::string_view to) {
  const auto target = local(pair_id) / std::string(to);
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::rename(local(pair_id) / std::string(from), target);
}

void Harness::server_write(std::string_view path, std::string content) {
  server_->store().put_file(path, std::move(content), 1'700'000'000'000);
}

void Harness::server_mkdir(std::string_view path) { server_->store().mkdirs(path); }

void Harness::server_move(std::string_view path, std::string_view to_parent) {
  const auto item = server_->store().stat(path);
  ASSERT_TRUE(item) << "nothing on the server at " << path;
  ASSERT_TRUE(server_->store().move(item->id, to_parent)) << "can't move " << path;
}

void Harness::server_remove(std::string_view path) {
  const auto item = server_->store().stat(path);
  ASSERT_TRUE(item) << "nothing on the server at " << path;
  ASSERT_TRUE(server_->store().remove(item->id)) << "can't remove " << path;
}

std::vector<fake::LoggedRequest> Harness::file_requests() const {
  std::vector<fake::LoggedRequest> out;
  for (auto& r : server_->requests()) {
    // Dropped whatever the method, so this test must come before the one that lets through
    // everything but GET.
    if (r.path.starts_with("/api/v1/sync/devices/")) continue;
    if (r.method == "GET" && r.path != "/api/v1/files/content") continue;
    out.push_back(std::move(r));
  }
  return out;
}

Tree Harness::local_tree(std::string_view pair_id) const {
  Tree tree;
  const auto root = local(pair_id);
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    // Matches only at the top of the pair folder, where wait_idle() writes it; a file of that name
    // deeper down would be listed.
    if (rel == kFence) continue;
    // is_directory() follows links, so without the second test a link to a folder would be listed
    // as a folder.
    if (it->is_directory() && !it->is_symlink()) {
      tree[rel + "/"] = std::nullopt;
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      tree[rel] = s.str();
    }
  }
  return tree;
}

// A missing remote folder gives an empty tree, the same as an empty one. Keys are relative to the
// remote folder: a.txt inside sub gives "sub/" and "sub/a.txt", matching local_tree() so the two
// can be compared.
Tree Harness::server_tree(std::string_view remote) const {
  Tree tree;
  const auto top = server_->store().stat(remote);
  if (!top) return tree;
  std::vector<std::pair<std::string, std::string>> todo{{"", top->id}};
  while (!todo.empty()) {
    // Copied out, since the pop destroys the entry and adding subfolders may move the rest.
    auto [prefix, id] = todo.back();
    todo.pop_back();
    for (const auto& child : server_->store().children(id)) {
      const auto rel = prefix + child.name;
      if (child.kind == ItemKind::Dir) {
        tree[rel + "/"] = std::nullopt;
        todo.emplace_back(rel + "/", child.id);
      } else {
        tree[rel] = server_->store().content(child.id).value_or("");
      }
    }
  }
  return tree;
}

}  // namespace vesk::e2e
