// Crash records from child processes that fail in each way the hook handles.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "crash.hpp"
#include "support/scratch_dir.hpp"
#include "util/thread_name.hpp"

namespace vesk::main {
namespace {

struct Outcome {
  int status = 0;
  std::string record;
};

// Runs fail() in a child process that installed the hook over a fresh state folder. A child still
// running after the hang guard is killed (SIGKILL shows in the outcome).
template <class F>
Outcome crash_child(F fail) {
  test::ScratchDir dir;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The test's output stays readable: the default handlers' reports go nowhere.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    install_panic_hook(dir.root());
    fail();
    std::_Exit(0);
  }
  Outcome out;
  for (int waited_ms = 0;; waited_ms += 10) {
    if (::waitpid(pid, &out.status, WNOHANG) == pid) break;
    if (waited_ms == 20'000) {
      ADD_FAILURE() << "the child never ended";
      ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a child, not a wait for a state
  }
  out.record = dir.read("crash.log");
  struct stat st{};
  if (::stat(dir.path("crash.log").c_str(), &st) == 0) {
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  return out;
}

void expect_record(const std::string& record, const std::string& thread, const std::string& description) {
  std::regex head("^Vesk Sync 0\\.11\\.4 panicked \\(unix time (\\d+)\\) on thread '([^']*)': ");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(record, m, head)) << record;
  long long t = std::stoll(m[1]);
  EXPECT_NEAR(static_cast<double>(t), static_cast<double>(::time(nullptr)), 60.0);
  EXPECT_EQ(m[2], thread) << record;
  std::string rest = record.substr(static_cast<std::size_t>(m.length(0)));
  EXPECT_TRUE(rest.starts_with(description + "\n")) << record;
  // A stack trace follows, and the record ends with one empty line.
  EXPECT_GT(std::count(rest.begin(), rest.end(), '\n'), 3) << record;
  EXPECT_TRUE(record.ends_with("\n\n")) << record;
  EXPECT_FALSE(record.ends_with("\n\n\n")) << record;
}

void throw_disk_error() { throw std::runtime_error("the disk said no"); }

TEST(CrashLog, UncaughtExceptionOnTheMainThread) {
  // Called through a pointer from a noexcept body: the exception leaves the thread's edge.
  void (*volatile thrower)() = throw_disk_error;
  auto out = crash_child([thrower]() noexcept { thrower(); });
  ASSERT_TRUE(WIFSIGNALED(out.status));
  EXPECT_EQ(WTERMSIG(out.status), SIGABRT);
  expect_record(out.record, "main", "uncaught exception: the disk said no");
  EXPECT_EQ(out.record.find("SIGABRT"), std::string::npos) << "the abort after it is the same failure";
}

TEST(CrashLog, FatalSignalOnEachKindOfThread) {
  struct Case {
    const char* thread;  // nullptr: the main thread
    bool named;
    const char* want;
  };
  const Case cases[] = {{nullptr, false, "main"}, {"t", false, "unnamed"}, {"vesk-sync-engine", true, "vesk-sync-engine"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto out = crash_child([&] {
      if (c.thread == nullptr) {
        ::raise(SIGSEGV);
        return;
      }
      std::thread t([&] {
        if (c.named) thread::set_name(c.thread);
        ::raise(SIGSEGV);
      });
      t.join();
    });
    ASSERT_TRUE(WIFSIGNALED(out.status));
    EXPECT_EQ(WTERMSIG(out.status), SIGSEGV);
    expect_record(out.record, c.want, "SIGSEGV");
  }
}

// A library that installs its own handler after ours and chains to it (as the web engine's
// JavaScript runtime does) must not keep the process alive: one record, then the end by the signal.
struct sigaction g_chained{};
void chaining_handler(int sig, siginfo_t* info, void* context) {
  if ((g_chained.sa_flags & SA_SIGINFO) != 0) {
    g_chained.sa_sigaction(sig, info, context);
  } else if (g_chained.sa_handler != SIG_DFL && g_chained.sa_handler != SIG_IGN) {
    g_chained.sa_handler(sig);
  }
}

void install_chaining_handler(int sig) {
  struct sigaction sa{};
  sa.sa_sigaction = chaining_handler;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, &g_chained);
}

TEST(CrashLog, AHandlerChainingToOursStillEndsTheProcessWithOneRecord) {
  struct Case {
    const char* what;
    int sig;
    bool real_fault;
  };
  const Case cases[] = {{"SIGSEGV sent", SIGSEGV, false}, {"SIGBUS sent", SIGBUS, false}, {"a real fault", SIGSEGV, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = crash_child([&] {
      install_chaining_handler(c.sig);
      if (!c.real_fault) {
        ::raise(c.sig);
        return;
      }
      void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      (void)*static_cast<volatile char*>(page);
    });
    ASSERT_TRUE(WIFSIGNALED(out.status)) << out.status;
    EXPECT_EQ(WTERMSIG(out.status), c.sig);
    std::regex head("Vesk Sync 0\\.11\\.4 panicked");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.record.begin(), out.record.end(), head), std::sregex_iterator()), 1)
        << out.record.substr(0, 2000);
    expect_record(out.record, "main", c.sig == SIGBUS ? "SIGBUS" : "SIGSEGV");
  }
}

// The crash log is bounded like the log: moved aside at start-up past the same threshold.
TEST(CrashLog, RotatedAtStartPastTheLogsThreshold) {
  for (std::uintmax_t size : {std::uintmax_t{5'242'880}, std::uintmax_t{5'242'881}}) {
    SCOPED_TRACE(size);
    test::ScratchDir dir;
    std::filesystem::resize_file(dir.write("crash.log"), size);
    pid_t pid = ::fork();
    if (pid == 0) {
      install_panic_hook(dir.root());
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    bool rotated = size > 5'242'880;
    EXPECT_EQ(dir.exists("crash.log.1"), rotated);
    EXPECT_EQ(dir.exists("crash.log"), !rotated);
  }
}

TEST(CrashLog, OwnFatalCheckEndsWith101) {
  auto out = crash_child([] { panic("error while starting Vesk Sync: no display"); });
  ASSERT_TRUE(WIFEXITED(out.status));
  EXPECT_EQ(WEXITSTATUS(out.status), 101);
  std::regex where("panicked at [^\\n]*main_crash_test\\.cpp:\\d+:\\d+:\\nerror while starting Vesk Sync: no display\\n");
  EXPECT_TRUE(std::regex_search(out.record, where)) << out.record;
  expect_record(out.record, "main", out.record.substr(out.record.find("panicked at", 20),
                                                      out.record.find("no display") + 10 - out.record.find("panicked at", 20)));
}

TEST(CrashLog, RecordsAppendAndAReadOnlyFolderStillFails) {
  test::ScratchDir dir;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
      install_panic_hook(dir.root());
      ::raise(SIGFPE);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGFPE);
  }
  std::string text = dir.read("crash.log");
  std::regex head("Vesk Sync 0\\.11\\.4 panicked");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), head), std::sregex_iterator()), 2);

  auto out = crash_child([] {});  // nothing failed: nothing written
  EXPECT_TRUE(out.record.empty());

  test::ScratchDir ro;
  ::chmod(ro.root().c_str(), 0500);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
    install_panic_hook(ro.root());
    panic("no record, the same end");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101);
}

TEST(CrashLog, ThreadNameForTheRecord) {
  EXPECT_EQ(crash_thread_name(), "main");
  std::string unnamed, named;
  std::thread([&] { unnamed = crash_thread_name(); }).join();
  std::thread([&] {
    thread::set_name("vesk-sync-engine");
    named = crash_thread_name();
  }).join();
  EXPECT_EQ(unnamed, "unnamed");
  EXPECT_EQ(named, "vesk-sync-engine");
}

}  // namespace
}  // namespace vesk::main
