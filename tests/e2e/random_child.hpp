// The engine as a child process for the randomized run: vesk-headless on a state folder, which
// the run can stop, kill at any moment and start again on the same folder. Its standard output
// (status lines and probe answers) is read on a thread of ours; its standard error (the engine's
// log and any sanitizer report) goes to a file of the trace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::e2e {

// Past the longest wait of a retry under --quick (capped at 2 s), with a margin: a loop whose
// deadline is nearer may be quiet only until an item's retry.
inline constexpr std::chrono::milliseconds kRetryWindow{2'500};

class ChildEngine {
 public:
  struct Setup {
    std::filesystem::path state_dir;  // holds config.json
    std::filesystem::path trash_dir;
    std::filesystem::path trace_dir;  // receives "engine.log" and "status.log"
    std::string token;
    std::uint64_t delete_floor = 20;
  };

  explicit ChildEngine(Setup setup);
  ~ChildEngine();
  ChildEngine(const ChildEngine&) = delete;
  ChildEngine& operator=(const ChildEngine&) = delete;

  // With `crash_at` ("NAME:COUNT"), the child ends itself at that crash point.
  void start(const std::string& crash_at = {});
  // False once the child ended, by itself or by a kill (then reaped).
  bool running();
  // How the child last ended by itself: "crash point" when its armed crash point took it, else a
  // description; none while it runs or after a stop or kill of ours.
  std::optional<std::string> ended_by_itself() const { return ended_; }
  // The same, once: cleared by the call.
  std::optional<std::string> take_end() { return std::exchange(ended_, std::nullopt); }
  // One command line ("sync", "pause", "apply-deletes p0", ...); false when it can't be sent.
  bool send(std::string_view line);
  // The loop's own quiet: asleep with empty queues after the call began, no runnable pair, no
  // retry due soon, and the status that wait left.
  struct Idle {
    bool ok = false;
    std::string status;  // the status JSON of the idle wait
    std::string why;     // when not ok: a livelock, a hang, or the child's end
    // From that wait's start to its deadline: the cycle timer or the earliest retry.
    std::int64_t next_due_ms = -1;
    // The deadline may be an item's retry: the work isn't over when it comes.
    bool retry_near() const { return next_due_ms >= 0 && next_due_ms <= kRetryWindow.count(); }
  };
  // `progress` counts the engine's work as the server sees it (its requests): a livelock is much
  // work without a quiet moment, a hang no work, no wait and no status change for minutes; a
  // machine that stalls is neither.
  Idle wait_idle(const std::function<std::uint64_t()>& progress);
  // Sends "stop" and waits for the child's end; the reason it ended badly, or none when it ended
  // by itself with status 0.
  std::optional<std::string> stop(std::chrono::milliseconds guard);
  void kill9();
  // The last status line, as printed.
  std::string last_status() const;
  // Each time wait_idle found the loop asleep beside work it could run, with nothing due to wake
  // it: a missed wake-up (then woken with a SyncNow so the run goes on).
  const std::vector<std::string>& missed_wakeups() const { return missed_wakeups_; }
  // Whether any status the child printed since forget_holds() showed a `deletes` hold of the
  // pair: a hold may come and go between two looks of the run (a kill, or the other side taking
  // part of the deletion).
  bool hold_seen(const std::string& pair) const;
  void forget_holds();
  // The pair and path where the last status the child printed that showed the conflict `id`
  // put it; none if no status showed it (across restarts: the ids are the server's).
  std::optional<std::pair<std::string, std::string>> conflict_shown(const std::string& id) const;
  // A sanitizer report or a crash the child's log shows, or none.
  std::optional<std::string> sanitizer_report() const;

 private:
  struct Probe {
    std::uint64_t idle_waits = 0;
    bool waiting = false;
    bool runnable = false;
    std::int64_t next_due_ms = -1;
    std::string status;
  };
  std::optional<Probe> ask_probe(std::chrono::milliseconds limit);
  void reap();
  void read_output(int fd);

  Setup setup_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> probes_;
  std::string last_status_;
  std::set<std::string> holds_seen_;
  std::map<std::string, std::pair<std::string, std::string>> conflicts_shown_;
  bool eof_ = false;
  std::vector<std::string> missed_wakeups_;
  std::optional<std::string> ended_;
  bool crash_armed_ = false;
};

}  // namespace vesk::e2e
