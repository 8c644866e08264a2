// The log: rotation at start-up, the filter, the line layout, the file and its fallback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "logging.hpp"
#include "support/scratch_dir.hpp"
#include "util/log.hpp"

namespace vesk::main {
namespace {

using log::Level;

// Each row gets a folder of its own, so no row sees what an earlier one rotated. A move takes
// app.log away and makes it app.log.1; without a move both names must stay as they were.
TEST(RotateLog, StrictlyLargerThanFiveMebibytesMoves) {
  struct Case {
    std::uintmax_t size;
    bool had_old;
    bool rotated;
  };
  // The limit is 5 * 1024 * 1024 = 5,242,880 bytes. A log of exactly that size stays and one byte
  // more moves it, which pins the comparison as "greater than". The last row shows that an old
  // generation by itself triggers nothing.
  const Case cases[] = {{5'242'880, false, false}, {5'242'881, false, true}, {5'242'881, true, true}, {0, true, false}};
  for (const auto& c : cases) {
    test::ScratchDir dir;
    // Resizing stretches the short file with zero bytes to the wanted length, so no megabytes have
    // to be written.
    std::filesystem::resize_file(dir.write("app.log"), c.size);
    if (c.had_old) dir.write("app.log.1", "older generation");
    rotate_log(dir.root());
    SCOPED_TRACE(c.size);
    EXPECT_EQ(dir.exists("app.log"), !c.rotated);
    if (c.rotated) {
      // The earlier app.log.1 held a few bytes of text, so finding 5,242,881 here proves that it
      // was overwritten and not kept or appended to.
      EXPECT_EQ(std::filesystem::file_size(dir.path("app.log.1")), c.size);  // the old one is replaced
      EXPECT_FALSE(dir.exists("app.log.2"));
    } else {
      EXPECT_EQ(dir.exists("app.log.1"), c.had_old);
    }
  }
}

// Both calls must simply return: an exception from either would fail the test. The first has a
// folder without a log, the second not even a folder.
TEST(RotateLog, NoLogOrNoFolderIsQuiet) {
  test::ScratchDir dir;
  rotate_log(dir.root());
  rotate_log(dir.path("missing"));
  EXPECT_FALSE(dir.exists("app.log.1"));
}

// The size that counts is the target's, since the link itself is only as long as the path it
// holds. What moves is the link: app.log.1 must still be one, not a copy of the big file.
TEST(RotateLog, FollowsASymbolicLink) {
  test::ScratchDir dir;
  auto big = dir.write("elsewhere.log");
  std::filesystem::resize_file(big, 5'242'881);
  dir.symlink(big, "app.log");
  rotate_log(dir.root());
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("app.log.1")));
}

TEST(LogFilter, Table) {
  struct Case {
    // An unset variable (nullopt) and an empty one are separate inputs, though both must lead to
    // the default filter.
    std::optional<std::string_view> env;
    Level level;
    std::string_view target;
    bool want;
  };
  // Rows are picked so that a wrong reading flips the answer. With "warn,vesk_sync_app=trace" the
  // default would let an Info line of vesk_sync_core pass, so false proves that the bare level
  // took over. In " vesk_sync_app=error , info" blanks around the comma are accepted: Warn is
  // refused because error applies, where the default would allow it.
  const Case cases[] = {
      // default: info and above of the two components, nothing else
      {std::nullopt, Level::Info, "vesk_sync_core::state", true},
      {std::nullopt, Level::Debug, "vesk_sync_core::state", false},
      {std::nullopt, Level::Warn, "vesk_sync_app", true},
      {std::nullopt, Level::Error, "glib::Gtk", false},
      {std::nullopt, Level::Info, "vesk_sync_corex", false},  // a module path is whole words
      // a bad directive gives the whole default, never a mix
      {"vesk_sync_core=debug,nonsense=loud", Level::Debug, "vesk_sync_core", false},
      {"vesk_sync_core=debug,nonsense=loud", Level::Info, "vesk_sync_app", true},
      {"vesk_sync_core", Level::Info, "vesk_sync_app", true},
      {"", Level::Info, "vesk_sync_app", true},
      {"\xff=info", Level::Info, "vesk_sync_app", true},
      // only the engine at debug: the application writes nothing
      {"vesk_sync_core=debug", Level::Debug, "vesk_sync_core::engine", true},
      {"vesk_sync_core=debug", Level::Error, "vesk_sync_app", false},
      // the longest module decides
      {"vesk_sync_core=warn,vesk_sync_core::planner=trace", Level::Trace, "vesk_sync_core::planner::moves", true},
      {"vesk_sync_core=warn,vesk_sync_core::planner=trace", Level::Info, "vesk_sync_core::state", false},
      {"vesk_sync_core::planner=trace,vesk_sync_core=warn", Level::Trace, "vesk_sync_core::planner", true},
      // a bare level for modules that no directive names
      {"debug", Level::Debug, "glib::Gtk", true},
      {"warn,vesk_sync_app=trace", Level::Info, "vesk_sync_core", false},
      {"warn,vesk_sync_app=trace", Level::Trace, "vesk_sync_app::tray", true},
      {" vesk_sync_app = error ", Level::Info, "vesk_sync_app", true},  // blanks around "=": the default
      {" vesk_sync_app=error , info", Level::Warn, "vesk_sync_app", false},
      {"INFO", Level::Info, "anything", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFilter::from_env(c.env).allows(c.level, c.target), c.want)
        << (c.env ? *c.env : "<unset>") << " / " << c.target << " / " << log::level_text(c.level);
  }
}

TEST(LogLine, LayoutWithAFixedClock) {
  using namespace std::chrono;
  // The microseconds term gives the time point its precision, so all six digits of the fraction
  // reach the formatter.
  auto at = sys_days(year(2025) / 3 / 1) + hours(8) + minutes(15) + seconds(30) + microseconds(123456);
  // The level is right-aligned in five columns after one space: "INFO" and "WARN" show two spaces
  // after the Z, "ERROR", "DEBUG" and "TRACE" one.
  EXPECT_EQ(format_log_line(at, Level::Info, "Vesk Sync 0.11.4 starting"),
            "2025-03-01T08:15:30.123456Z  INFO Vesk Sync 0.11.4 starting\n");
  EXPECT_EQ(format_log_line(at, Level::Warn, "w"), "2025-03-01T08:15:30.123456Z  WARN w\n");
  EXPECT_EQ(format_log_line(at, Level::Error, "e"), "2025-03-01T08:15:30.123456Z ERROR e\n");
  EXPECT_EQ(format_log_line(at, Level::Debug, "d"), "2025-03-01T08:15:30.123456Z DEBUG d\n");
  EXPECT_EQ(format_log_line(at, Level::Trace, "t"), "2025-03-01T08:15:30.123456Z TRACE t\n");
  // Seven microseconds must print as .000007: the fraction keeps its leading zeros.
  EXPECT_EQ(format_log_line(sys_days(year(1970) / 1 / 1) + microseconds(7), Level::Info, "x"),
            "1970-01-01T00:00:00.000007Z  INFO x\n");
}

// Runs body in a child process (init_logging changes the process's logger) and gives its status.
template <class F>
int in_child(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    // Ends the child here, without exit handlers or static destructors. If it returned instead, a
    // second copy of the test program would go on running the remaining tests.
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status: 0 means a normal exit with code 0, while a crash by signal gives
  // another value.
  return status;
}

TEST(InitLogging, AppendsOwnerOnlyFileThroughTheFilter) {
  test::ScratchDir dir;
  dir.write("app.log", "an earlier run\n");
  ::chmod(dir.path("app.log").c_str(), 0600);
  int status = in_child([&] {
    ::unsetenv("VESK_SYNC_LOG");
    // The filter variable is removed first, so the default applies whatever environment the tests
    // were started with.
    init_logging(dir.root());
    VESK_LOG(Info, "vesk_sync_app", "Vesk Sync {} starting", "0.11.4");
    VESK_LOG(Debug, "vesk_sync_app", "not written");
    VESK_LOG(Error, "somebody_else", "not written either");
  });
  ASSERT_EQ(status, 0);
  std::string text = dir.read("app.log");
  ASSERT_TRUE(text.starts_with("an earlier run\n")) << text;
  EXPECT_TRUE(text.ends_with("  INFO Vesk Sync 0.11.4 starting\n")) << text;
  // One line end from the earlier run and one from the Info line. The Debug line fails on its
  // level and the Error line on its target; either one getting through would raise the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  test::ScratchDir fresh;
  // Nothing is logged here, so the file must come into being, with its owner-only mode, from the
  // set-up alone.
  ASSERT_EQ(in_child([&] { init_logging(fresh.root()); }), 0);
  struct stat st{};
  ASSERT_EQ(::stat(fresh.path("app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InitLogging, FallsBackToStandardOutputWithoutColourOnATerminal) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The other end can be opened only after grantpt and unlockpt, in this order.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string slave_name = ::ptsname(master);
  test::ScratchDir dir;
  int status = in_child([&] {
    int slave = ::open(slave_name.c_str(), O_RDWR);
    ::dup2(slave, STDOUT_FILENO);
    ::setenv("TERM", "xterm-256color", 1);
    ::setenv("CLICOLOR_FORCE", "1", 1);
    // The folder doesn't exist, so the log file can't be opened and the lines go to standard
    // output, by now the pseudo-terminal. TERM and CLICOLOR_FORCE ask for colour as strongly as
    // they can.
    init_logging(dir.path("no such folder"));
    VESK_LOG(Warn, "vesk_sync_core::api", "to the terminal");
  });
  ASSERT_EQ(status, 0);
  char buf[512];
  // The child has ended, so its short line already waits in the terminal's buffer and one read is
  // enough. As _Exit flushes no stdio buffers, the logger must have written the line out itself.
  ssize_t n = ::read(master, buf, sizeof buf);
  ::close(master);
  ASSERT_GT(n, 0);
  std::string out(buf, static_cast<std::size_t>(n));
  EXPECT_NE(out.find(" WARN to the terminal"), std::string::npos) << out;
  // Colour sequences begin with the escape character, so its absence rules them all out.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace vesk::main
