#include "crash.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "logging.hpp"
#include "version.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace vesk::main {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Fixed storage: the signal road may not allocate.
char g_crash_path[4096];
char g_main_comm[16];
std::terminate_handler g_previous_terminate = nullptr;

// The name every thread inherits at creation, read while only the main thread runs.
const bool g_main_comm_read = [] {
  ::prctl(PR_GET_NAME, g_main_comm, 0, 0, 0);
  return true;
}();

void write_raw(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void write_cstr(int fd, const char* s) { write_raw(fd, s, std::strlen(s)); }

// Decimal digits of v into buf (at least 21 bytes), signal-safe.
const char* decimal(unsigned long long v, char* buf, std::size_t size) {
  char* p = buf + size - 1;
  *p = '\0';
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && p > buf);
  return p;
}

// Signal-safe: our own name, else the OS name when it differs from the one every thread inherits
// at creation, else "main" for the main thread and "unnamed" for the rest.
const char* thread_name_for_record(char (&comm)[16]) {
  const char* own = thread::signal_safe_name();
  if (own[0] != '\0') return own;
  bool is_main = static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
  if (is_main) return "main";
  std::memset(comm, 0, sizeof comm);
  if (::prctl(PR_GET_NAME, comm, 0, 0, 0) == 0 && comm[0] != '\0' && std::strncmp(comm, g_main_comm, 16) != 0) {
    return comm;
  }
  return "unnamed";
}

// Appends one record; every call here is async-signal-safe.
void append_record(const char* thread, const char* description) {
  if (g_crash_path[0] == '\0') return;
  int fd = ::open(g_crash_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char num[24];
  write_cstr(fd, "Vesk Sync ");
  write_cstr(fd, app_version().data());
  write_cstr(fd, " panicked (unix time ");
  write_cstr(fd, decimal(ts.tv_sec > 0 ? static_cast<unsigned long long>(ts.tv_sec) : 0, num, sizeof num));
  write_cstr(fd, ") on thread '");
  write_cstr(fd, thread);
  write_cstr(fd, "': ");
  write_cstr(fd, description);
  write_cstr(fd, "\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
  write_cstr(fd, "\n");
  ::close(fd);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
  }
  return "fatal signal";
}

// Ends the process by `sig` now, whatever handler another library put in front of ours (the web
// engine's JavaScript runtime keeps one and chains to ours, so a plain re-raise would only come
// back here): the default action, the signal unblocked, raised; _exit with the shell's status
// for that signal should it still return.
[[noreturn]] void die_by(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// The thread writing the one record of this process; 0 until a fatal signal arrives.
std::atomic<pid_t> g_recording_thread{0};
std::atomic<bool> g_recorded{false};

void on_fatal_signal(int sig) {
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t none = 0;
  if (g_recording_thread.compare_exchange_strong(none, self)) {
    char comm[16];
    append_record(thread_name_for_record(comm), signal_name(sig));
    g_recorded = true;
    die_by(sig);
  }
  // Entered again. Another thread's record is let finish (a bounded wait: it may be stuck), so the
  // process never ends with half a record; the same thread failing inside its record ends at once.
  if (none != self) {
    for (int i = 0; i < 200 && !g_recorded; ++i) {
      struct timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  die_by(sig);
}

void log_and_record(const std::string& description) {
  std::string thread = crash_thread_name();
  VESK_LOG(Error, "vesk_sync_app", "panic on thread '{}': {}", thread, description);
  append_record(thread.c_str(), description.c_str());
}

void on_terminate() {
  std::string description = "uncaught exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      description += ": ";
      description += ex.what();
    } catch (...) {
    }
  } else {
    description = "terminate called without an active exception";
  }
  log_and_record(description);
  flush_log();
  // The previous handler aborts: that SIGABRT is this same failure, already recorded.
  ::signal(SIGABRT, SIG_DFL);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void install_panic_hook(const std::filesystem::path& state_dir) {
  // Bounded like the log: one older generation, moved aside at start-up.
  rotate_file(state_dir / "crash.log");
  std::string path = (state_dir / "crash.log").native();
  if (path.size() < sizeof g_crash_path) std::memcpy(g_crash_path, path.c_str(), path.size() + 1);
  (void)g_main_comm_read;

  void* warm[4];
  (void)::backtrace(warm, 4);  // loads the unwinder now, not inside a signal handler

  // Room to write a record after a stack overflow.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);

  g_previous_terminate = std::set_terminate(on_terminate);
}

void keep_out_of_core_dumps() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

std::string panic_description(const std::source_location& where, std::string_view message) {
  std::string d = fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  if (!message.empty()) {
    d += ":\n";
    d += message;
  }
  return d;
}

std::string crash_thread_name() {
  char comm[16];
  return thread_name_for_record(comm);
}

void panic(std::string_view message, std::source_location where) {
  std::string description = panic_description(where, message);
  log_and_record(description);
  flush_log();
  std::fprintf(stderr, "thread '%s' %s\n", crash_thread_name().c_str(), description.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace vesk::main
