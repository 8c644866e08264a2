// The restart into an installed program, in a process of its own on a private session bus: the
// new program finds the single-instance name free and none of the old process's descriptors.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell.hpp"
#include "support/desktop_session.hpp"
#include "support/scratch_dir.hpp"
#include "update/flows/flows.hpp"
#include "update_support.hpp"

namespace vesk::update {
namespace {

// Exit codes of the child before its exec.
constexpr int kNoBus = 3;
constexpr int kNameNotOwned = 4;
constexpr int kExecReturned = 5;

// Takes the single-instance name as the shell does, holds a descriptor without close-on-exec,
// and restarts into `program`.
[[noreturn]] void restart_child(const std::filesystem::path& program, const std::filesystem::path& held) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) ::_exit(kNoBus);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", Shell::kAppId, 4U), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  guint32 answer = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  if (answer != 1) ::_exit(kNameNotOwned);  // 1: now the primary owner
  if (::open(held.c_str(), O_RDONLY) < 0) ::_exit(kNoBus);
  (void)replace_process(program);
  ::_exit(kExecReturned);
}

TEST(UpdateRestart, TheNewProgramOwnsTheNameAndNoneOfTheOldDescriptors) {
  vesk::test::PrivateBus bus;
  vesk::test::ScratchDir dir;
  const auto held = dir.write("held-open", "x");
  const auto report = dir.path("report");
  const auto program =
      dir.write("new-program",
                "#!/bin/sh\n"
                "{\n"
                "  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
                " --method org.freedesktop.DBus.NameHasOwner " +
                    std::string(Shell::kAppId) +
                    "\n"
                    "  for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c held-open\n"
                    "} >" +
                    report.native() + " 2>&1\nexit 0\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) restart_child(program, held);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "3: no bus, 4: the name wasn't taken, 5: the exec returned";
  EXPECT_EQ(vesk::testing::read_file(report), "(false,)\n0\n");
}

}  // namespace
}  // namespace vesk::update
