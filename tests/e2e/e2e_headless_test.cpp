// vesk-headless as a user starts it from a script or a service: with no input at all (/dev/null),
// it keeps syncing until SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

// POSIX leaves the declaration of environ to the program. It has to stand at global scope: inside
// the namespace it would name another variable.
extern char** environ;

namespace vesk::e2e {
namespace {

// The harness supplies the server, the folder and the saved configuration, but its own engine is
// never started, so an upload can only come from the spawned process.
TEST(E2eHeadless, KeepsSyncingWhenItsInputEndsUntilSigterm) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  const auto state = h.scratch("headless-state");
  std::filesystem::create_directories(state);
  ASSERT_TRUE(h.prepare_config().save(state));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // args owns the text and argv only points into it, so args must not change once the pointers are
  // taken. The same holds for env and envp.
  std::vector<std::string> args{VESK_HEADLESS_PATH, "--quick", "--trash", h.scratch("trash").native(), state.native()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"VESK_TOKEN=" + h.token()};
  // An inherited VESK_TOKEN is dropped so that the harness's token is the only one the child sees.
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("VESK_TOKEN")) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Written after its input ended: only a runner that kept going uploads it.
  h.write_local("docs", "after-input.txt", "still syncing");
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool uploaded = false;
  int status = 0;
  bool ended = false;
  while (!uploaded && std::chrono::steady_clock::now() < guard) {
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which also
    // reaps it.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    uploaded = h.server_tree("/Docs").contains("after-input.txt");
    if (!uploaded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(ended) << "it stopped when its input ended, wait status " << status;
  EXPECT_TRUE(uploaded);
  // The child is already reaped here, so its pid must not be signalled or waited for again.
  if (ended) return;
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by SIGTERM's default action fails here: the runner has to catch the signal
  // and exit by itself with 0.
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vesk::e2e
