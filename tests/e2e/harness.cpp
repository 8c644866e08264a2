#include "harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>

namespace vesk::e2e {

namespace {

Timings shrunk() {
  using std::chrono::milliseconds;
  Timings t;
  t.settle = milliseconds(1);
  t.retry_base = milliseconds(10);
  t.retry_cap = milliseconds(100);
  t.busy_retry = milliseconds(10);
  t.heartbeat_spacing = milliseconds(50);
  t.side_pass_after = milliseconds(20);
  t.debounce = milliseconds(20);
  t.debounce_tick = milliseconds(5);
  t.recent_change = milliseconds(10);
  t.hash_anyway_after = milliseconds(100);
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
  token_ = server_->issue_token("ann");
}

Harness::~Harness() {
  if (thread_.joinable()) {
    handle_.reset();  // a closed command queue ends the loop
    thread_.join();
  }
}

void Harness::start() {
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
    cfg.pairs.push_back(std::move(pc));
  }
  std::filesystem::create_directories(dir_.path("trash"));
  auto made = Engine::create(std::move(cfg), token_, options, timings);
  ASSERT_TRUE(made) << made.error().display();
  handle_ = std::move(made->handle);
  probe_ = made->engine.probe;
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
  for (;;) {
    const bool quiet = probe_->waiting.load() && probe_->idle_waits.load() > after && !probe_->runnable.load() &&
                       probe_->next_due_ms.load() >= timings.retry_cap.count();
    if (quiet) return true;
    if (ended_->load() || std::chrono::steady_clock::now() > end) {
      auto text = status().to_pretty_text();
      ADD_FAILURE() << "the engine never went idle; its status: " << (text ? *text : "?");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::filesystem::path Harness::local(std::string_view pair_id) const { return dir_.path("pairs/" + std::string(pair_id)); }

void Harness::write_local(std::string_view pair_id, std::string_view rel, std::string_view content) {
  const auto p = local(pair_id) / std::string(rel);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

void Harness::server_write(std::string_view path, std::string content) {
  server_->store().put_file(path, std::move(content), 1'700'000'000'000);
}

Tree Harness::local_tree(std::string_view pair_id) const {
  Tree tree;
  const auto root = local(pair_id);
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const auto rel = std::filesystem::relative(it->path(), root).string();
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

Tree Harness::server_tree(std::string_view remote) const {
  Tree tree;
  const auto top = server_->store().stat(remote);
  if (!top) return tree;
  std::vector<std::pair<std::string, std::string>> todo{{"", top->id}};
  while (!todo.empty()) {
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
