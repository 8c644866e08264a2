// The program exports its symbols (the crash log names its functions); the libraries it loads
// still run their own copies of the standard library's inline functions, never the program's
// (sanitized ones included).
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::main {
namespace {

// The sanitizer runtime this process runs with, when it has one: it must come first in a
// preload list.
std::string sanitizer_runtime() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        if (info->dlpi_name != nullptr &&
            std::string_view(info->dlpi_name).find("/libasan.so") != std::string_view::npos) {
          *static_cast<std::string*>(out) = info->dlpi_name;
          return 1;
        }
        return 0;
      },
      &found);
  return found;
}

TEST(ProgramExports, ALibraryWithoutRttiRunsItsOwnSharedPointerRelease) {
  std::string preload = "LD_PRELOAD=" + sanitizer_runtime();
  if (!preload.ends_with('=')) preload += ':';
  preload += VESK_FOREIGN_LIBRARY;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("LD_PRELOAD=")) env.push_back(*e);
  env.push_back(preload.data());
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(VESK_SYNC_EXE), nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(120);  // hang guard: survives the exec
    ::execve(VESK_SYNC_EXE, argv, env.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 42)
      << "the library's release ran the program's copy (a sanitizer stopped it)";
}

}  // namespace
}  // namespace vesk::main
