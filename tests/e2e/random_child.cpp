/*
 * Runs the engine as a child process: command lines go to its stdin, and a reader thread sorts its
 * stdout into probe answers and status lines. start() spawns both; ask_probe() and wait_idle()
 * then question the child until it settles. Every way a child ends passes through reap(), which
 * joins the thread. The thread shares the probe queue, the last status and the conflicts and holds
 * seen with callers under mu_, and cv_ wakes a waiting probe. The pid, stdin descriptor and end
 * reason lie outside that lock, and the reader never touches them.
 */
#include "random_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vesk::e2e {

namespace {

// A pipe may take only part of the data, so this loops over the rest. On an error other than EINTR
// it gives up silently, and send() still returns true; running() is what reveals a dead child.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ChildEngine::ChildEngine(Setup setup) : setup_(std::move(setup)) {
  // A write to a child that just died must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
}

// The child must be reaped here, because destroying a reader_ that is still joinable would
// terminate the test.
ChildEngine::~ChildEngine() {
  if (running()) kill9();
}

// The previous child must have been reaped, since assigning to a joinable reader_ terminates the
// program. Conflicts, holds and the last status carry over from one child to the next.
void ChildEngine::start(const std::string& crash_at) {
  int in[2];
  int out[2];
  // dup2 clears close-on-exec on the copies, so the child keeps just its stdin and stdout. If it
  // inherited in[1], it would never see its own stdin end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string log = (setup_.trace_dir / "engine.log").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

  // VESK_E2E_HEADLESS runs another build of the runner (a copy with a safety feature taken out).
  const char* runner = std::getenv("VESK_E2E_HEADLESS");
  std::vector<std::string> args{runner && *runner ? runner : VESK_HEADLESS_PATH, "--quick", "--debug-log", "--trash", setup_.trash_dir.string(), "--delete-floor",
                                std::to_string(setup_.delete_floor), setup_.state_dir.string()};
  // These pointers lead into the strings of args, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"VESK_TOKEN=" + setup_.token};
  if (!crash_at.empty()) env.push_back("VESK_CRASH_AT=" + crash_at);
  // The test's own values of these two are dropped, or a crash point set there would reach a child
  // started without one.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("VESK_TOKEN") && !v.starts_with("VESK_CRASH_AT")) env.emplace_back(*e);
  }
  crash_armed_ = !crash_at.empty();
  ended_.reset();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Returns the error number itself, hence strerror(rc). The child's pipe ends are closed right
  // after: while this process held out[1], the reader would never see end of file and reap() would
  // hang in its join.
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    pid_ = -1;
    throw std::runtime_error(std::string("spawn vesk-headless: ") + std::strerror(rc));
  }
  in_fd_ = in[1];
  {
    // Done before the reader starts, so that neither an old end of file nor an old answer is taken
    // for the new child's.
    std::lock_guard lock(mu_);
    eof_ = false;
    probes_.clear();
  }
  reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
}

// Runs on the reader thread and owns fd. A read can end mid-line, so pending keeps the tail:
// "probe 4 1" followed by " 0 700\n{" yields one whole line and leaves "{" for the next read.
void ChildEngine::read_output(int fd) {
  std::ofstream status_log(setup_.trace_dir / "status.log", std::ios::app);
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::lock_guard lock(mu_);
      if (line.starts_with("probe ")) {
        probes_.push_back(std::move(line));
      } else {
        status_log << line << "\n";
        // The text search spares most lines a parse. With false as third argument, malformed JSON
        // gives a discarded value instead of an exception, which would end the process if it left
        // this thread.
        if (line.find("\"conflictId\"") != std::string::npos) {
          const auto status = nlohmann::json::parse(line, nullptr, false);
          if (!status.is_discarded() && status.contains("conflicts")) {
            for (const auto& c : status["conflicts"])
              conflicts_shown_[c.value("conflictId", "")] = {c.value("pair", ""), c.value("rel", "")};
          }
        }
        if (line.find("\"deletes\"") != std::string::npos) {
          const auto status = nlohmann::json::parse(line, nullptr, false);
          if (!status.is_discarded() && status.contains("pairs")) {
            for (const auto& p : status["pairs"]) {
              if (p.contains("hold") && p["hold"].is_object() && p["hold"].value("kind", "") == "deletes")
                holds_seen_.insert(p.value("id", ""));
            }
          }
        }
        last_status_ = std::move(line);
      }
      cv_.notify_all();
    }
  }
  ::close(fd);
  // Wakes an ask_probe() that would otherwise sit out its whole limit after the child ended.
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

bool ChildEngine::send(std::string_view line) {
  if (!running() || in_fd_ < 0) return false;
  write_all(in_fd_, std::string(line) + "\n");
  return true;
}

// Answers carry no number to match them to a question, so leftovers from a probe that timed out
// are cleared before asking.
std::optional<ChildEngine::Probe> ChildEngine::ask_probe(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    probes_.clear();
  }
  if (!send("probe")) return std::nullopt;
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !probes_.empty() || eof_; }) || probes_.empty()) return std::nullopt;
  // Skips "probe ". From "probe 7 1 0 900 {...}" come idle_waits 7, waiting true, runnable false,
  // next_due_ms 900, and the rest of the line as status.
  std::istringstream in(probes_.front().substr(6));
  probes_.pop_front();
  Probe p;
  int waiting = 0;
  int runnable = 0;
  in >> p.idle_waits >> waiting >> runnable >> p.next_due_ms;
  p.waiting = waiting != 0;
  p.runnable = runnable != 0;
  std::getline(in >> std::ws, p.status);
  return p;
}

// progress must never fall: the differences are unsigned, and a smaller count would wrap round to
// a huge one and be reported as a livelock.
ChildEngine::Idle ChildEngine::wait_idle(const std::function<std::uint64_t()>& progress) {
  // Far more requests than any settled round needs, and a long time without any sign of life.
  constexpr std::uint64_t kLivelockRequests = 20'000;
  constexpr auto kHang = std::chrono::minutes(5);
  using clock = std::chrono::steady_clock;
  const std::uint64_t work_at_start = progress();
  auto life_at = clock::now();
  // An answer, or none once the child ended or gave no sign of life for too long.
  auto probe = [&]() -> std::optional<Probe> {
    for (;;) {
      // One unanswered probe is no hang. It is asked again until five minutes have passed since
      // the last sign of life, but a dead child ends the loop at once.
      if (auto p = ask_probe(std::chrono::seconds(30))) return p;
      if (!running() || clock::now() - life_at > kHang) return std::nullopt;
    }
  };
  auto ended = [&] {
    // running() has to come first: it is what fills ended_ when it finds the child gone.
    if (running()) return Idle{false, {}, "hang: the engine stopped answering probes"};
    return Idle{false, {}, "the engine ended (" + ended_.value_or("?") + ")"};
  };
  const auto first = probe();
  if (!first) return ended();
  // If the first probe shows wait 12, that wait may predate the caller's latest changes; 13 can't.
  auto after = first->idle_waits;
  // The last sign of life: work, a new wait or a new status.
  auto life = std::make_tuple(work_at_start, first->idle_waits, first->status);
  // A plain time and a flag: GCC 12 takes an optional's time here for uninitialised.
  bool stuck = false;
  clock::time_point stuck_since{};
  std::uint64_t stuck_wait = 0;
  int nudged = 0;
  std::optional<clock::time_point> quiet_since;
  std::uint64_t quiet_wait = 0;
  for (;;) {
    const auto p = probe();
    if (!p) return ended();
    const auto now = clock::now();
    // A wait that began after this call: whatever was queued before it has been taken in. Or one
    // wait that held, queues empty, for longer than the watcher takes to hand on what it saw.
    const bool quiet = p->waiting && !p->runnable && p->next_due_ms >= 500;
    if (quiet && p->idle_waits > after) return Idle{true, p->status, {}, p->next_due_ms};
    // The clock restarts whenever a probe isn't quiet or the wait number differs, so the 300 ms
    // must pass within one and the same wait.
    if (!quiet || !quiet_since || quiet_wait != p->idle_waits) {
      quiet_since = quiet ? std::optional(now) : std::nullopt;
      quiet_wait = p->idle_waits;
    } else if (now - *quiet_since > std::chrono::milliseconds(300)) {
      return Idle{true, p->status, {}, p->next_due_ms};
    }
    const std::uint64_t work = progress();
    if (work - work_at_start > kLivelockRequests)
      return Idle{false, {}, "livelock: " + std::to_string(work - work_at_start) + " requests without a quiet moment"};
    if (auto seen = std::make_tuple(work, p->idle_waits, p->status); seen != life) {
      life = std::move(seen);
      life_at = now;
    } else if (now - life_at > kHang) {
      return Idle{false, {}, "hang: no request, wait or status change for minutes"};
    }
    // Asleep in one wait while a pair has work it could run and nothing due wakes it: the loop
    // missed its wake-up. Noted, then woken by a SyncNow so the run goes on.
    if (p->waiting && p->runnable) {
      if (!stuck || stuck_wait != p->idle_waits) {
        stuck = true;
        stuck_since = now;
        stuck_wait = p->idle_waits;
      }
      if (now - stuck_since > std::chrono::seconds(2)) {
        missed_wakeups_.push_back("asleep in wait " + std::to_string(p->idle_waits) + " beside runnable work; " +
                                  p->status.substr(0, 600));
        // Woken again and again, and still never quiet: the work is never taken up.
        if (++nudged > 5) return Idle{false, {}, "never quiet: work the engine leaves runnable however often it is woken"};
        // Five such wake-ups are sent at most, each after more than two seconds stuck; the sixth
        // time gives up above.
        send("sync");
        stuck = false;
        after = p->idle_waits;
      }
    } else {
      stuck = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

// More than a query: on finding the child ended it collects the exit status, which can be had just
// once, records the reason in ended_ and reaps.
bool ChildEngine::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  // A SIGKILL counts as the crash point only if start() armed one. kill9() and stop() collect the
  // status themselves, so their kills never get here.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && crash_armed_) {
    ended_ = "crash point";
  } else if (WIFSIGNALED(status)) {
    ended_ = "signal " + std::to_string(WTERMSIG(status));
  } else {
    ended_ = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  reap();
  return false;
}

// Call it once the child has ended, as the join waits for its stdout to close. Resetting pid_
// keeps later signals from a process that was given the same number.
void ChildEngine::reap() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
  if (reader_.joinable()) reader_.join();
  pid_ = -1;
}

// Gives nothing for exit status 0, and also when no child was running; the reason for an earlier
// end then stays in ended_.
std::optional<std::string> ChildEngine::stop(std::chrono::milliseconds guard) {
  if (!running()) return std::nullopt;
  send("stop");
  const auto end = std::chrono::steady_clock::now() + guard;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0) {
      reap();
      return "waitpid failed";
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reap();
      return "the engine didn't stop within the guard";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reap();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFSIGNALED(status)) return "the engine ended by signal " + std::to_string(WTERMSIG(status));
  return "the engine exited with status " + std::to_string(WEXITSTATUS(status));
}

void ChildEngine::kill9() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reap();
}

// True even if later statuses no longer show the hold, until forget_holds().
bool ChildEngine::hold_seen(const std::string& pair) const {
  std::lock_guard lock(mu_);
  return holds_seen_.contains(pair);
}

void ChildEngine::forget_holds() {
  std::lock_guard lock(mu_);
  holds_seen_.clear();
}

// Also finds conflicts that have since left the status, as entries are never removed.
std::optional<std::pair<std::string, std::string>> ChildEngine::conflict_shown(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = conflicts_shown_.find(id);
  if (it == conflicts_shown_.end()) return std::nullopt;
  return it->second;
}

std::string ChildEngine::last_status() const {
  std::lock_guard lock(mu_);
  return last_status_;
}

// The log is appended to across starts, so a report from an earlier child is found too.
// LeakSanitizer reports at exit, so ask after the child has ended.
std::optional<std::string> ChildEngine::sanitizer_report() const {
  std::ifstream in(setup_.trace_dir / "engine.log");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("ERROR: AddressSanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos ||
        line.find("ERROR: LeakSanitizer") != std::string::npos)
      return line;
  }
  return std::nullopt;
}

}  // namespace vesk::e2e
