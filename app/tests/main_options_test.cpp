// The command line the program answers before it starts: --help and --version print and end
// with 0; without a display it says so on standard error and fails. The built program, run with
// no display in its environment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "startup.hpp"
#include "support/scratch_dir.hpp"

namespace vesk::main {
namespace {

struct Ran {
  int status = -1;  // the exit status; -1 when it didn't exit
  std::string out, err;
};

// Runs the program with args, its state in `state`, and no desktop at all in its environment.
Ran run_program(const std::vector<std::string>& args, const std::filesystem::path& state) {
  test::ScratchDir io;
  const auto out = io.path("out"), err = io.path("err");
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("VESK_SYNC_STATE=") ||
        v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      continue;
    env_text.emplace_back(v);
  }
  env_text.push_back("VESK_SYNC_STATE=" + state.native());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text{VESK_SYNC_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(120);  // hang guard: survives the exec
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execve(VESK_SYNC_EXE, argv.data(), env.data());
    ::_exit(127);
  }
  Ran r;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = io.read("out");
  r.err = io.read("err");
  return r;
}

TEST(EarlyOption, HelpOrVersionAsAWholeArgument) {
  struct Case {
    std::vector<const char*> args;
    EarlyOption want;
  };
  const Case cases[] = {
      {{"vesk-sync"}, EarlyOption::Run},
      {{"vesk-sync", "--background"}, EarlyOption::Run},
      {{"vesk-sync", "--help"}, EarlyOption::Help},
      {{"vesk-sync", "--background", "--version"}, EarlyOption::Version},
      {{"vesk-sync", "--version", "--help"}, EarlyOption::Version},
      {{"--help"}, EarlyOption::Run},  // the program's own path is no option
      {{"vesk-sync", "--helpme"}, EarlyOption::Run},
      {{"vesk-sync", "-version"}, EarlyOption::Run},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(early_option(c.args), c.want) << (c.args.size() > 1 ? c.args[1] : c.args[0]);
  }
}

TEST(ProgramOptions, HelpAndVersionPrintAndEndWithZeroWithoutADisplay) {
  test::ScratchDir state;
  const Ran version = run_program({"--version"}, state.root() / "state");
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "Vesk Sync 0.11.4\n");
  const Ran help = run_program({"--help"}, state.root() / "state");
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("Usage: vesk-sync [--background]\n")) << help.out;
  EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
  EXPECT_FALSE(std::filesystem::exists(state.root() / "state")) << "nothing starts before they answer";
}

TEST(ProgramOptions, WithoutADisplayItSaysSoAndFails) {
  test::ScratchDir state;
  const Ran r = run_program({}, state.root());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, -1) << "it ends by itself";
  EXPECT_NE(r.err.find("can't open a display"), std::string::npos) << r.err;
  EXPECT_NE(state.read("app.log").find("no display"), std::string::npos);
}

}  // namespace
}  // namespace vesk::main
