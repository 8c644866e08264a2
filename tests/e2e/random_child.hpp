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
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vesk::e2e {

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

  void start();
  bool running() const { return pid_ > 0; }
  // One command line ("sync", "pause", "apply-deletes p0", ...); false when it can't be sent.
  bool send(std::string_view line);
  // Waits for the loop's own quiet: asleep with empty queues after this call, no runnable pair,
  // no retry due soon. False when the guard passes or the child ends first.
  bool wait_idle(std::chrono::milliseconds guard);
  // Sends "stop" and waits for the child's end; the reason it ended badly, or none when it ended
  // by itself with status 0.
  std::optional<std::string> stop(std::chrono::milliseconds guard);
  void kill9();
  // The last status line, as printed.
  std::string last_status() const;
  // How often wait_idle found the loop asleep beside runnable work and woke it with a SyncNow.
  std::uint64_t nudges() const { return nudges_; }
  // A sanitizer report or a crash the child's log shows, or none.
  std::optional<std::string> sanitizer_report() const;

 private:
  struct Probe {
    std::uint64_t idle_waits = 0;
    bool waiting = false;
    bool runnable = false;
    std::int64_t next_due_ms = -1;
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
  bool eof_ = false;
  std::uint64_t nudges_ = 0;
};

}  // namespace vesk::e2e
