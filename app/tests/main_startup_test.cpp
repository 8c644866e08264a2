// The state directory's rules and the background flag, as tables.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "startup.hpp"
#include "support/scratch_dir.hpp"

namespace vesk::main {
namespace {

struct DirCase {
  const char* name;
  // Stands in for the process environment: a missing key is an unset variable, an empty value is
  // one set to nothing. The rules treat these two differently.
  std::map<std::string, std::string> env;
  std::string want;
};

// The order is VESK_SYNC_STATE word for word, even when empty; then XDG_DATA_HOME if it is an
// absolute path; then HOME; then the working directory. Only the override gets no "vesk-sync"
// appended.
TEST(AppStateDir, FirstRuleThatAppliesWins) {
  const DirCase cases[] = {
      {"override as it is", {{"VESK_SYNC_STATE", "/data/v"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/data/v"},
      {"override empty is the empty path", {{"VESK_SYNC_STATE", ""}, {"HOME", "/h"}}, ""},
      {"xdg data home over home", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, "/x/data/vesk-sync"},
      {"xdg data home empty is unset", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/vesk-sync"},
      {"xdg data home relative is ignored", {{"XDG_DATA_HOME", "data"}, {"HOME", "/h"}}, "/h/.local/share/vesk-sync"},
      {"a Windows variable means nothing here", {{"APPDATA", "/a"}, {"HOME", "/h"}}, "/h/.local/share/vesk-sync"},
      {"home", {{"HOME", "/home/ann"}}, "/home/ann/.local/share/vesk-sync"},
      {"home empty still counts", {{"HOME", ""}}, ".local/share/vesk-sync"},
      {"none: the working directory", {}, "./vesk-sync"},
  };
  for (const auto& c : cases) {
    // Passing a lookup function lets each row bring its own variables, without touching the real
    // environment that other tests share.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // Comparing the native text makes the exact spelling count: an empty HOME gives
    // ".local/share/vesk-sync" with no leading slash, and the last resort keeps its "./".
    EXPECT_EQ(app_state_dir(lookup).native(), c.want) << c.name;
  }
}

TEST(AppStateDir, CreatedOwnerOnlyWithItsParents) {
  test::ScratchDir scratch;
  // None of these levels exists yet below the scratch folder, so the call has to make the whole
  // chain.
  auto dir = scratch.root() / "home" / ".local/share" / "vesk-sync";
  create_state_dir(dir);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((scratch.root() / "home").c_str(), &st), 0);
  // The topmost new parent is owner-only as well, not just the last folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  create_state_dir(dir);  // already there: nothing changes, nothing fails
  create_state_dir({});   // the empty path: the working directory, nothing to make
}

TEST(BackgroundFlag, OnlyTheExactWholeArgument) {
  struct Case {
    std::vector<const char*> args;
    bool want;
  };
  // A match needs the same bytes and the same length: a value after "=", another case, a single
  // dash, a trailing blank or a stray leading byte each make it a different argument. Its position
  // doesn't matter.
  const Case cases[] = {
      {{"vesk-sync"}, false},
      {{"vesk-sync", "--background"}, true},
      {{"vesk-sync", "x", "--background", "y"}, true},
      {{"--background"}, true},  // the program's own path counts too
      {{"vesk-sync", "--background=1"}, false},
      {{"vesk-sync", "--Background"}, false},
      {{"vesk-sync", "-background"}, false},
      {{"vesk-sync", "--background "}, false},
      {{"vesk-sync", "\xff--background"}, false},
  };
  for (const auto& c : cases) {
    // A failure is labelled with the first argument after the program's name, or with the name
    // when it stands alone.
    EXPECT_EQ(background_flag(c.args), c.want) << (c.args.size() > 1 ? c.args[1] : c.args[0]);
  }
}

}  // namespace
}  // namespace vesk::main
