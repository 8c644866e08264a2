// vesk-headless: the real engine with the real timings on a state folder, without the
// application. Its config.json names the server and the pairs; the device token comes from
// VESK_TOKEN or from the file named by VESK_TOKEN_FILE, never from an argument (arguments are
// visible to every user of the machine). Commands are read as lines on standard input:
//   sync | pause | resume | apply-deletes PAIR | restore-deletes PAIR | stop
// Every status change is printed as one JSON line. SIGTERM, SIGINT or "stop" stops it; the end of
// the input does not (started from a script, a service or with /dev/null as input, it keeps
// syncing).
// For tests that run it as a child process:
//   --quick            shrunk waits (retries capped at 2 s) and a 60 s cycle timer
//   --trash DIR        local deletions go into DIR instead of the system Trash
//   --delete-floor N   the floor of the deletion hold
//   the command "probe" prints "probe IDLE_WAITS WAITING RUNNABLE NEXT_DUE_MS STATUS", the run
//   loop's own view of whether it is quiet and the status it had published then (one JSON line).
// Test builds only: VESK_CRASH_AT=NAME:COUNT ends the process as kill -9 would at the COUNT-th
// pass through the engine's crash point NAME (a state write, a move of a user's file).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "config.hpp"
#include "engine/engine.hpp"
#include "util/crash_point.hpp"
#include "util/log.hpp"

namespace {

volatile sig_atomic_t g_stop = 0;
std::mutex g_out;  // one line at a time on standard output
extern "C" void on_term(int) { g_stop = 1; }

std::optional<std::string> read_token() {
  if (const char* t = std::getenv("VESK_TOKEN"); t && *t) return std::string(t);
  if (const char* f = std::getenv("VESK_TOKEN_FILE"); f && *f) {
    std::ifstream in(f);
    std::string token;
    if (std::getline(in, token) && !token.empty()) return token;
  }
  return std::nullopt;
}

std::optional<vesk::Command> parse(const std::string& line) {
  std::istringstream in(line);
  std::string word, arg;
  in >> word >> arg;
  if (word == "sync") return vesk::Command{vesk::Command::SyncNow{}};
  if (word == "pause") return vesk::Command{vesk::Command::SetPaused{true}};
  if (word == "resume") return vesk::Command{vesk::Command::SetPaused{false}};
  if (word == "apply-deletes" && !arg.empty()) return vesk::Command{vesk::Command::ApplyDeletes{arg}};
  if (word == "restore-deletes" && !arg.empty()) return vesk::Command{vesk::Command::RestoreDeletes{arg}};
  if (word == "stop") return vesk::Command{vesk::Command::Stop{}};
  return std::nullopt;
}

vesk::Timings quick_timings() {
  using std::chrono::milliseconds;
  vesk::Timings t;
  t.settle = milliseconds(1);
  t.retry_base = milliseconds(10);
  // Capped well below the product's value, yet far enough above the base that an item that can't
  // go on now backs off and leaves the loop quiet between its tries.
  t.retry_cap = milliseconds(2'000);
  t.busy_retry = milliseconds(10);
  // A pass stopped by a failed move looks again this soon: at the product's 5 s the loop looks
  // quiet while the move's third try, which goes on to the content, is still to come.
  t.move_retry = milliseconds(50);
  t.heartbeat_spacing = milliseconds(50);
  t.side_pass_after = milliseconds(20);
  t.debounce = milliseconds(20);
  t.debounce_tick = milliseconds(5);
  t.recent_change = milliseconds(10);
  t.hash_anyway_after = milliseconds(100);
  t.last_heartbeat = milliseconds(1'000);
  return t;
}

void print_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  vesk::EngineOptions options;
  vesk::Timings timings;
  std::optional<std::filesystem::path> state_arg;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      timings = quick_timings();
      options.cycle_timer = std::chrono::seconds(60);
    } else if (arg == "--trash" && i + 1 < argc) {
      options.trash_dir = argv[++i];
    } else if (arg == "--debug-log") {
      // the randomized run keeps this on stderr as its trace's engine log
      vesk::log::set_filter([](vesk::log::Level level, std::string_view) { return level >= vesk::log::Level::Debug; });
    } else if (arg == "--delete-floor" && i + 1 < argc) {
      options.delete_floor = std::strtoull(argv[++i], nullptr, 10);
    } else if (!arg.starts_with("--") && !state_arg) {
      state_arg = arg;
    } else {
      state_arg.reset();
      break;
    }
  }
  if (!state_arg) {
    std::cerr << "usage: vesk-headless [--quick] [--debug-log] [--trash DIR] [--delete-floor N] STATE_FOLDER"
                 " (token in VESK_TOKEN or VESK_TOKEN_FILE)\n";
    return 2;
  }
  const std::filesystem::path state_dir = *state_arg;
  auto token = read_token();
  if (!token) {
    std::cerr << "vesk-headless: no device token: set VESK_TOKEN or VESK_TOKEN_FILE\n";
    return 2;
  }
  auto config = vesk::AgentConfig::load(state_dir);
  if (!config) {
    std::cerr << "vesk-headless: " << config.error().display() << "\n";
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_term;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  if (const char* at = std::getenv("VESK_CRASH_AT"); at && *at) {
    const std::string text = at;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) vesk::crash::arm(text.substr(0, colon), std::strtoull(text.c_str() + colon + 1, nullptr, 10));
  }
  options.data_dir = state_dir;
  auto made = vesk::Engine::create(std::move(*config), std::move(*token), options, timings);
  if (!made) {
    std::cerr << "vesk-headless: " << made.error().display() << "\n";
    return 1;
  }
  vesk::EngineHandle handle = std::move(made->handle);
  const std::shared_ptr<vesk::Engine::LoopProbe> probe = made->engine.probe;
  // A loop that ends by itself (an internal error) ends the runner with its reason, not a
  // process that looks alive and syncs nothing.
  std::atomic<bool> ended{false};
  std::atomic<bool> failed{false};
  std::jthread engine([e = std::move(made->engine), c = std::move(made->commands), &ended, &failed]() mutable {
    if (auto ran = vesk::Engine::run(std::move(e), std::move(c)); !ran) {
      std::cerr << "vesk-headless: " << ran.error().display() << "\n";
      failed = true;
    }
    ended = true;
  });

  // Prints each status change as one JSON line.
  std::jthread printer([status = handle.status](std::stop_token stop) mutable {
    for (;;) {
      auto text = status.take().to_compact_text();
      if (text) print_line(*text);
      if (stop.stop_requested() || status.closed()) return;
      while (!status.has_changed() && !status.closed() && !stop.stop_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  std::string pending;
  bool stopping = false;
  bool input_open = true;
  while (!stopping) {
    if (g_stop || ended) break;
    if (!input_open) {
      ::poll(nullptr, 0, 200);  // only a signal stops it now
      continue;
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 200) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      input_open = false;  // the input ended (or there is none): keep syncing
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "probe") {
        // The status read between two readings of the same wait is the one that wait left.
        auto r = probe->read();
        std::string status;
        for (;;) {
          status = handle.status.get().to_compact_text().value_or("{}");
          const auto again = probe->read();
          if (again.idle_waits == r.idle_waits && again.waiting == r.waiting) break;
          r = again;
        }
        print_line("probe " + std::to_string(r.idle_waits) + " " + std::to_string(int{r.waiting}) + " " +
                   std::to_string(int{r.runnable}) + " " + std::to_string(r.next_due_ms) + " " + status);
        continue;
      }
      auto command = parse(line);
      if (!command) {
        std::cerr << "vesk-headless: unknown command: " << line << "\n";
        continue;
      }
      stopping = std::holds_alternative<vesk::Command::Stop>(command->value);
      handle.send(std::move(*command));
      if (stopping) break;
    }
  }
  if (!stopping) handle.send(vesk::Command{vesk::Command::Stop{}});
  engine.join();
  printer.request_stop();
  return failed ? 1 : 0;
}
