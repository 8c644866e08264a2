// The headless engine harness: the real engine on its own thread (Engine::create, then
// Engine::run, as the application's engine thread does) against the in-process fake server over
// loopback, with real temporary pair and state folders and shrunk timings. Tests edit the local
// folders, act as another device on the fake server's store, send the handle's commands, and wait
// for quiet with wait_idle(); nothing sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "fake_server.hpp"
#include "support/api_support.hpp"
#include "support/scratch_dir.hpp"

namespace vesk::e2e {

struct HarnessPair {
  std::string id;
  std::string remote;  // the pair's server folder, made on the fake store at start
  FirstSync first_sync = FirstSync::Merge;
  Mode mode = Mode::TwoWay;  // used by prepare_config(); start() syncs both ways
};

// A folder's tree as names, kinds and bytes: "dir/" for a folder, "file" -> content.
using Tree = std::map<std::string, std::optional<std::string>>;

class Harness {
 public:
  explicit Harness(std::vector<HarnessPair> pairs = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Every wait of the engine, shrunk; tests change them before start().
  Timings timings;
  EngineOptions options;

  void start();
  // Stop through the handle and wait for the run loop's end.
  void stop();
  bool running() const { return thread_.joinable() && !ended_->load(); }
  bool send(Command command);
  Status status() const { return handle_->status.get(); }

  // Returns once the loop waits with empty queues, the watcher has taken in every edit made
  // before the call (an ignored fence file written in each pair folder has come through), the
  // stored feed position is the fake store's latest (when online), no pair has work it could
  // run, and no retry falls due within the cycle timer's reach of a test. Fails the test with
  // the engine's status when the hang guard passes first.
  bool wait_idle(std::chrono::milliseconds guard = std::chrono::seconds(20));
  // Returns once the published status meets the condition; fails the test with `what` and the
  // status when the hang guard passes first.
  bool wait_for(const std::function<bool(const Status&)>& cond, std::string_view what,
                std::chrono::milliseconds guard = std::chrono::seconds(20));
  // The device token the engine signs in with.
  const std::string& token() const { return token_; }
  // The name of the fence file; trees leave it out.
  static constexpr std::string_view kFence = "._vesk-fence";

  // For an engine run elsewhere (a child process): makes the pair folders and their server
  // folders as start() does and gives the configuration start() would hand the engine.
  AgentConfig prepare_config();
  // A path in the harness's scratch folder.
  std::filesystem::path scratch(std::string_view rel) const { return dir_.path(std::string(rel)); }

  fake::FakeServer& server() { return *server_; }
  std::filesystem::path local(std::string_view pair_id) const;
  void write_local(std::string_view pair_id, std::string_view rel, std::string_view content);
  void mkdir_local(std::string_view pair_id, std::string_view rel);
  void remove_local(std::string_view pair_id, std::string_view rel);
  void move_local(std::string_view pair_id, std::string_view from, std::string_view to);
  // Another device writes on the server.
  void server_write(std::string_view path, std::string content);
  void server_mkdir(std::string_view path);
  void server_move(std::string_view path, std::string_view to_parent);
  void server_remove(std::string_view path);
  // The server goes away (connections closed, streams ended) and comes back.
  void outage(bool on) { server_->set_outage(on); }
  // Requests since the log was last cleared that change the server or fetch a file's bytes;
  // heartbeats and reads of the feed or of listings don't count.
  std::vector<fake::LoggedRequest> file_requests() const;

  // The pair's local folder and its server folder as trees.
  Tree local_tree(std::string_view pair_id) const;
  Tree server_tree(std::string_view remote) const;

 private:
  vesk::testing::NoProxyEnv no_proxy_;
  std::unique_ptr<fake::FakeServer> server_;
  test::ScratchDir dir_;
  std::string token_;
  std::vector<HarnessPair> pairs_;
  std::optional<EngineHandle> handle_;
  std::shared_ptr<Engine::LoopProbe> probe_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread_;
};

}  // namespace vesk::e2e
