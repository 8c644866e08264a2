// The built "vesk-sync" under the ways a process ends badly (the fixture RealApp): a fatal signal
// once the web view runs, a core dump while it holds the device token, a termination signal, the
// display gone and a second program on its state folder, each leaving what it should and nothing
// more.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/real_app.hpp"
#include "support/shown_windows.hpp"

namespace vesk {
namespace {

using test::read_file;
using RealApp = test::RealApp;

// The program's end after `sig`; a program still running after the hang guard is killed.
std::optional<int> end_by(test::Child& app, int sig) {
  pid_t pid = app.pid();
  ::kill(pid, sig);
  auto status = app.wait(std::chrono::seconds(30));
  if (!status) {
    ::kill(pid, SIGKILL);
    app.wait();
  }
  return status;
}

std::ptrdiff_t record_count(const std::string& crash_log) {
  std::regex head("Vesk Sync [0-9.]+ panicked \\(unix time");
  return std::distance(std::sregex_iterator(crash_log.begin(), crash_log.end(), head), std::sregex_iterator());
}

// The web engine's JavaScript runtime puts a handler of its own in front of ours and chains to it:
// the program must still end by the signal, with one record.
TEST_F(RealApp, AFatalSignalOnceThePageRunsEndsTheProgramWithOneRecord) {
  if (!page_hook_built()) GTEST_SKIP() << "this build has no page hook";
  for (int sig : {SIGSEGV, SIGBUS}) {
    SCOPED_TRACE(strsignal(sig));
    start({});
    ASSERT_TRUE(page_ready());
    auto status = end_by(app, sig);
    ASSERT_TRUE(status) << "the program never ended; crash.log holds "
                        << record_count(read_file(state() / "crash.log")) << " records";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << "wait status " << *status;
    const std::string records = read_file(state() / "crash.log");
    EXPECT_EQ(record_count(records), 1) << records.substr(0, 4000);
    std::filesystem::remove(state() / "crash.log");
    watcher.forget();
  }
}

// With core dumps allowed, a crash while the device token is in memory leaves no core file.
TEST_F(RealApp, ACrashWithTheTokenLoadedLeavesNoCoreFile) {
  sign_in();
  test::ScratchDir cwd;
  // The sanitizer's own guard against core files is off, so that only the program's counts.
  testing::ScopedEnv asan("ASAN_OPTIONS", "detect_leaks=0:disable_coredump=0");
  rlimit before{};
  ::getrlimit(RLIMIT_CORE, &before);
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &unlimited), 0);
  auto here = std::filesystem::current_path();
  std::filesystem::current_path(cwd.root());  // a core file would be written where the program runs
  start();
  std::filesystem::current_path(here);
  ::setrlimit(RLIMIT_CORE, &before);
  menu_with_folder();  // signed in: the engine runs with the token
  auto status = end_by(app, SIGABRT);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << "wait status " << *status;
  EXPECT_FALSE(WCOREDUMP(*status)) << "the program dumped its memory";
  for (const auto& e : std::filesystem::directory_iterator(cwd.root()))
    ADD_FAILURE() << "left in the program's folder: " << e.path().filename();
}

// The tray's pictures go with the program, also when it is terminated; folders of ours left by a
// program that ended without removing them go at the next start, those of a running one stay.
TEST_F(RealApp, TheTraysPictureFolderGoesWithTheProgram) {
  const std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
  auto ours = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(runtime))
      if (e.path().filename().native().starts_with("vesk-sync-tray-")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  std::filesystem::create_directory(runtime / "vesk-sync-tray-left1");
  std::ofstream(runtime / "vesk-sync-tray-left1" / "tray-0.png") << "old";
  std::filesystem::create_directory(runtime / "vesk-sync-tray-alive");
  int held = ::open((runtime / "vesk-sync-tray-alive").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  for (bool quit_from_tray : {false, true}) {
    SCOPED_TRACE(quit_from_tray ? "quit from the tray" : "SIGTERM");
    start();
    auto names = ours();
    ASSERT_EQ(names.size(), 2u) << "the one left behind is gone, the living one's stays, the new one is there";
    EXPECT_NE(std::find(names.begin(), names.end(), "vesk-sync-tray-alive"), names.end());
    if (quit_from_tray) {
      expect_exit_zero(quit());
    } else {
      auto status = end_by(app, SIGTERM);
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
    }
    EXPECT_EQ(ours(), std::vector<std::string>{"vesk-sync-tray-alive"});
    watcher.forget();
  }
  ::close(held);
  std::filesystem::remove_all(runtime / "vesk-sync-tray-alive");
}

// Told to end by a termination signal, or left without its display, the program stops its engine
// before it ends: the state database is closed as a quit closes it, its write-ahead log folded in
// and removed, where a kill would leave it behind.
TEST_F(RealApp, TheEngineStopsBeforeTheProgramEnds) {
  sign_in();
  for (bool display_gone : {false, true}) {
    SCOPED_TRACE(display_gone ? "the display gone" : "SIGTERM");
    std::optional<test::Child> own_display;
    std::optional<testing::ScopedEnv> display_env;
    if (display_gone) {
      // A display of the test's own: the desktop's stays for the other tests.
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      own_display.emplace(
          std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, -1,
          fds[1]);
      ::close(fds[1]);
      display_env.emplace("DISPLAY", ":" + test::read_line(fds[0]));
      ::close(fds[0]);
    }
    start();
    display_env.reset();
    menu_with_folder();  // the engine runs
    ASSERT_TRUE(std::filesystem::exists(state() / "state.db-wal"));
    std::optional<int> status;
    if (display_gone) {
      own_display->stop();
      status = app.wait(std::chrono::seconds(30));
      ASSERT_TRUE(status) << "the program runs on without its display";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
    } else {
      status = end_by(app, SIGTERM);
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
    }
    EXPECT_FALSE(std::filesystem::exists(state() / "state.db-wal")) << "the log:\n" << read_file(log_file());
    watcher.forget();
  }
}

// A second program on the same state folder (another desktop session, a headless runner) doesn't
// sync beside the one that holds it; started in the background, it says so on the desktop.
TEST_F(RealApp, AnEngineOnTheSameStateFolderIsRefusedAndTheUserTold) {
  sign_in();
  int held = ::open((state() / "engine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  start();
  auto told = [&] {
    for (const auto& c : notifications.calls())
      if (c.starts_with("Notify(") && c.find("start syncing") != std::string::npos &&
          c.find("another Vesk Sync is already syncing") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(until(told)) << "the log:\n" << read_file(log_file());
  ::close(held);
  expect_exit_zero(quit());
}

// The window destroyed from outside, then opened from the tray: a new window with a working page,
// and the program runs on.
TEST_F(RealApp, AWindowDestroyedFromOutsideOpensAgainFromTheTray) {
  start({});
  ASSERT_TRUE(until([] { return test::shown_windows("Vesk Sync") == 1; }));
  if (page_hook_built()) {
    ASSERT_TRUE(page_ready());  // the first page's hook, before it goes
  }
  // Closed by the user (hidden, its X window kept), then destroyed from outside.
  test::close_windows("Vesk Sync");
  ASSERT_TRUE(until([] { return test::shown_windows("Vesk Sync") == 0; }));
  ASSERT_EQ(test::destroy_from_outside("Vesk Sync"), 1);
  test::MenuNode menu = menu_when([](const test::MenuNode& m) { return entry(m, "Open Vesk Sync") >= 0; });
  click(entry(menu, "Open Vesk Sync"));
  EXPECT_TRUE(until([] { return test::shown_windows("Vesk Sync") == 1; })) << "the log:\n" << read_file(log_file());
  EXPECT_FALSE(app.wait(std::chrono::seconds(0))) << "the program ended";
  if (page_hook_built()) {
    page.forget();  // the new page connects anew
    EXPECT_TRUE(page_ready());
  }
  expect_exit_zero(quit());
}

}  // namespace
}  // namespace vesk
