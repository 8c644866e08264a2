// The supervisor's tests: a recording application handle, an engine run loop the test controls,
// and a supervisor over a real temporary state folder with the fake server's account.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "desktop.hpp"
#include "engine/engine.hpp"
#include "fake_server.hpp"
#include "snapshot.hpp"
#include "support/api_support.hpp"
#include "support/engine_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "supervisor.hpp"
#include "util/log.hpp"

namespace vesk::testing {

// A command's answer, as the resolver got it.
struct Answer {
  // Tells a command that hasn't replied yet from one that failed, which ok alone can't.
  bool answered = false;
  bool ok = false;
  std::string text;
};

// Runs tasks at once on the caller's thread and records what reaches the desktop.
class RecordingApp : public AppHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  // The engine's status arrives through a forwarder and not from the test's own calls, so events
  // are added and copied out under the mutex.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(event), payload});
  }
  Result<void> notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex);
    // Recorded before the failure is returned, so a test can see the attempt even with
    // notify_fails set.
    notices.push_back({std::string(title), std::string(body)});
    if (notify_fails) return fail(Error::other("no notification server"));
    return {};
  }
  // The task has finished when spawn returns, so tests can check results right after a command. A
  // caller must therefore not hold a lock that the task takes.
  void spawn(std::function<void()> task) override { task(); }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void show_main_window() override { ++shown; }
  void hide_main_window() override {}
  Result<void> open_url(std::string_view url) override { return record(urls, std::string(url)); }
  Result<void> open_path(const std::filesystem::path& path) override { return record(paths, path.native()); }
  Result<void> reveal(const std::filesystem::path& path) override { return record(revealed, path.native()); }
  Result<bool> autostart_enabled() override { return autostart; }
  Result<void> enable_autostart() override {
    autostart = true;
    return {};
  }
  Result<void> disable_autostart() override {
    autostart = false;
    return {};
  }
  std::optional<std::filesystem::path> pick_folder(std::string_view) override { return std::nullopt; }
  void exit(int code) override { exit_code = code; }

  // Copies, oldest first, so back() is the latest payload.
  std::vector<nlohmann::json> payloads(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<supervisor::Notice> shown_notices() {
    std::lock_guard lock(mutex);
    return notices;
  }
  // Forgets events and notices only. Opened addresses and paths, the window count and the exit
  // code add up over the whole test.
  void clear() {
    std::lock_guard lock(mutex);
    events.clear();
    notices.clear();
  }

  std::mutex mutex;
  std::vector<Event> events;
  std::vector<supervisor::Notice> notices;
  std::vector<std::string> urls, paths, revealed;
  bool notify_fails = false;
  bool autostart = false;
  // While set, open_url, open_path and reveal fail with this text and record nothing, unlike
  // notify.
  std::optional<std::string> open_fails;
  int shown = 0;
  std::optional<int> exit_code;

 private:
  Result<void> record(std::vector<std::string>& into, std::string what) {
    std::lock_guard lock(mutex);
    if (open_fails) return fail(Error::other(*open_fails));
    into.push_back(std::move(what));
    return {};
  }
};

// Records events; everything else goes to the shell's real desktop facilities.
class DesktopApp final : public RecordingApp {
 public:
  // Spawning, the main-thread calls, the window calls, the folder picker and exit stay those of
  // RecordingApp, so tasks still run inline and exit doesn't end the process.
  Result<void> notify(std::string_view title, std::string_view body) override { return shell::notify(title, body); }
  Result<void> open_url(std::string_view url) override { return shell::open_url(url); }
  Result<void> open_path(const std::filesystem::path& path) override { return shell::open_path(path); }
  Result<void> reveal(const std::filesystem::path& path) override { return shell::reveal(path); }
  Result<bool> autostart_enabled() override { return shell::autostart_enabled(); }
  Result<void> enable_autostart() override { return shell::enable_autostart("/opt/vesk/vesk-sync"); }
  Result<void> disable_autostart() override { return shell::disable_autostart(); }
};

// An engine run loop that takes commands until Stop, and then, while held, doesn't end: an engine
// slow to stop.
struct TestLoop {
  std::mutex mutex;
  std::condition_variable_any changed;
  int entered = 0;
  int ended = 0;
  // Has to be set before the loop gets past Stop, or the loop ends without waiting.
  bool hold = false;
  std::vector<Command> commands;

  // The returned function keeps a pointer to this TestLoop, which must outlive every engine thread
  // that runs it. Engines started one after another share the counters and the command list.
  RunLoop loop() {
    return [this](Engine engine, QueueReceiver<Command> rx) {
      {
        std::lock_guard lock(mutex);
        ++entered;
      }
      changed.notify_all();
      // Gives the supervisor its first status; tests that wait for one depend on this call.
      engine.publish();
      // The latest possible time means waiting without a deadline. An empty result ends the loop
      // just as Stop does.
      while (auto c = rx.recv_until(std::chrono::steady_clock::time_point::max())) {
        std::lock_guard lock(mutex);
        // Stop is recorded too, before the loop breaks off.
        commands.push_back(*c);
        if (std::holds_alternative<Command::Stop>(c->value)) break;
      }
      std::unique_lock lock(mutex);
      // Returns at once unless hold is set. The wait gives up the mutex, so release() and
      // entered_now() still work while the loop is held.
      changed.wait(lock, [&] { return !hold; });
      ++ended;
      changed.notify_all();
    };
  }
  void release() {
    {
      // Changing hold under the mutex keeps the loop from missing it between its check and its
      // sleep. The notification follows once the lock is free.
      std::lock_guard lock(mutex);
      hold = false;
    }
    changed.notify_all();
  }
  int entered_now() {
    std::lock_guard lock(mutex);
    return entered;
  }
};

// Log lines captured for the test's life.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object and may be called from other threads, hence the
    // mutex. A line is the level, a space and the message, as in "WARN open folder: no file
    // manager"; the middle argument is dropped.
    log::set_sink([this](log::Level level, std::string_view, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_text(level)) + " " + std::string(message));
    });
  }
  // Detaches the sink before the mutex and the lines it uses are destroyed.
  ~LogCapture() { log::set_sink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Matches a whole line, level included, not a part of one.
  bool has(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Threads of this process whose name the system keeps as `name`.
inline int threads_named(const std::string& name) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  // Tells an unreadable task list from a count of zero.
  if (d == nullptr) return -1;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the listing and this open. The read then leaves the line empty, and
    // the thread isn't counted.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    // Linux keeps at most 15 bytes of a thread's name, so a longer one has to be passed already
    // cut.
    if (line == name) ++n;
  }
  ::closedir(d);
  return n;
}

// Members are destroyed in reverse order, so sup, declared last, goes before the app, loop and
// logs it works with.
struct SupervisorFixture : ::testing::Test {
  NoProxyEnv no_proxy;
  ScopedEnv computer{"COMPUTERNAME", "test-box"};
  fake::FakeServer server;
  test::ScratchDir dir;
  RecordingApp app;
  TestLoop loop;
  LogCapture logs;
  std::optional<std::string> keychain;  // what the keychain holds for the account
  std::unique_ptr<Supervisor> sup;

  SupervisorFixture() {
    server.add_account("ann", "secret");
    keychain = server.issue_token("ann");
  }
  // stop_engine can give up on a loop that is held. Releasing it afterwards lets its thread finish
  // before the members it uses are gone.
  ~SupervisorFixture() override {
    if (sup) sup->stop_engine();
    loop.release();
    sup.reset();
  }

  std::filesystem::path state_dir() const { return dir.path("state"); }

  SupervisorOptions options(SupervisorTimings timings = {}) {
    SupervisorOptions o;
    o.timings = timings;
    o.run_loop = loop.loop();
    // Looks at keychain on every call, so a test can change or empty it and the next load sees
    // that.
    o.load_token = [this](const AgentConfig& c) -> std::optional<std::string> {
      if (c.username != "ann") return std::nullopt;
      return keychain;
    };
    return o;
  }

  // The mode, first sync and pause flag keep their defaults, which the snapshot tests show as
  // two-way, merge and not paused.
  PairConfig pair(std::string id, std::filesystem::path local, std::string remote) const {
    PairConfig p;
    p.id = std::move(id);
    p.local_path = std::move(local);
    p.remote_path = std::move(remote);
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

  // A failed ASSERT leaves only this function; the calling test goes on.
  void save(const AgentConfig& c) { ASSERT_TRUE(c.save(state_dir())); }

  // Constructs without init, so no engine runs and tests can put a configuration in through
  // lock().
  Supervisor& make(SupervisorTimings timings = {}) {
    sup = std::make_unique<Supervisor>(state_dir(), options(timings));
    return *sup;
  }
  // Signed in, through init, with the engine running.
  Supervisor& signed_in(std::vector<PairConfig> pairs = {}, SupervisorTimings timings = {}) {
    // Must be on disk before init, which starts from the saved configuration.
    save(config(std::move(pairs)));
    make(timings).init(app);
    return *sup;
  }
};

}  // namespace vesk::testing
