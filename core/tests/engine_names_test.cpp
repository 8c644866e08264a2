// Odd names through whole passes, made here by users and other programs or sent by the server:
// each is synced or shown as a problem, the rest of the pair syncs on, nothing lands outside the
// pair's folder, nothing is lost, and a pass with nothing to do transfers nothing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine/actions/download.hpp"
#include "support/engine_fixture.hpp"
#include "util/dirwalk.hpp"

namespace vesk {
namespace {

using Problems = std::vector<std::pair<std::string, std::string>>;

// One pair "p" at /P holding "keep.txt" on both sides, synced.
struct NamesWorld : testing::SyncFixture {
  void TestBody() override {}

  void begin() {
    start({{"p", "/P"}});
    server_mkdir("/P");
    server_write("/P/keep.txt", "kept");
    write_local("p", "keep.txt", "kept");
    ASSERT_TRUE(engine().enumerate(index_of("p")).has_value());
    record_synced("p");
    rt("p").scopes.clear();
  }

  // Reads the server's changes and runs a whole pass; gives the number of transfers and other
  // writes it sent (downloads, uploads, folders made, moves, deletions).
  int round() {
    EXPECT_TRUE(engine().read_changes().has_value());
    server.clear_requests();
    rt("p").scopes = {Scope::whole()};
    auto r = engine().pass(index_of("p"));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    int sent = 0;
    for (const auto& q : server.requests()) {
      if (q.path.starts_with("/api/v1/sync/")) continue;  // bookkeeping, not the pair's items
      sent += q.method != "GET" || q.path == "/api/v1/files/content" ? 1 : 0;
    }
    return sent;
  }

  // Passes until one has nothing to do (at most three), which must come.
  void settle() {
    for (int i = 0; i < 3; ++i)
      if (round() == 0) return;
    ADD_FAILURE() << "every pass transfers something again";
  }

  Problems problems() {
    Problems out;
    auto rows = engine().state.problems();
    EXPECT_TRUE(rows.has_value());
    if (rows)
      for (const auto& p : *rows) out.emplace_back(p.rel, p.reason);
    std::ranges::sort(out);
    return out;
  }

  // Every name under the pair's folder, as on disk ("a/b").
  std::vector<std::string> here() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(local("p")))
      out.push_back(e.path().lexically_relative(local("p")));
    std::ranges::sort(out);
    return out;
  }

  // Every path on the server under /P.
  std::vector<std::string> on_server(std::string folder = "/P") {
    std::vector<std::string> out;
    auto at = server.store().stat(folder);
    if (!at) return out;
    for (const auto& e : server.store().children(at->id)) {
      out.push_back(e.path);
      if (e.kind == ItemKind::Dir)
        for (auto& below : on_server(e.path)) out.push_back(std::move(below));
    }
    std::ranges::sort(out);
    return out;
  }

  std::string server_content(std::string_view path) {
    auto e = server_stat(path);
    return e ? server.store().content(e->id).value_or("") : "(missing)";
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Nothing but the pair's folder, the engine's state and the trash in the scratch folder.
  void nothing_outside() {
    std::vector<std::string> top, pairs;
    for (const auto& e : std::filesystem::directory_iterator(dir.root())) top.push_back(e.path().filename());
    for (const auto& e : std::filesystem::directory_iterator(dir.path("pairs")))
      pairs.push_back(e.path().filename());
    std::ranges::sort(top);
    EXPECT_EQ(top, (std::vector<std::string>{"pairs", "state", "trash"}));
    EXPECT_EQ(pairs, std::vector<std::string>{"p"});
  }
};

const std::string kLong255(255, 'x');
std::string times85(std::string_view piece) {
  std::string s;
  for (int i = 0; i < 85; ++i) s += piece;
  return s;
}
// "é" decomposed, 85 times: 255 bytes here, 170 once composed.
std::string decomposed_255() { return times85("e\xcc\x81"); }
std::string composed_170() { return times85("\xc3\xa9"); }
// U+0958 never composes: its canonical form is two characters, 6 bytes for these 3. 85 of them
// are 255 bytes as a name, 510 in composed form.
std::string qa_255() { return times85("\xe0\xa5\x98"); }
std::string qa_composed_510() { return times85("\xe0\xa4\x95\xe0\xa4\xbc"); }

TEST(OddNames, NamesMadeHereAreUploadedOnceOrShownAsProblems) {
  struct Case {
    std::string label;
    std::string on_disk;      // the file's rel as written here
    std::string server_path;  // where it lands on the server; empty: nowhere
    Problems problems = {};
  };
  const std::vector<Case> cases = {
      {"newline", "line\nbreak.txt", "/P/line\nbreak.txt"},
      {"tab and bell", "tab\there\a.txt", "/P/tab\there\a.txt"},
      {"escape and delete", "\x1b[31m\x7f", "/P/\x1b[31m\x7f"},
      {"only spaces", "   ", "/P/   "},
      {"ends in a space", "d/ends ", "/P/d/ends "},
      {"ends in a dot", "ends.", "/P/ends."},
      {"backslash and colon", "a\\b:c.txt", "/P/a\\b:c.txt"},
      {"leading dashes", "--help", "/P/--help"},
      {"characters a URL gives meaning to", "a&b=c/d+e f#g?h%41%2e%2e.txt",
       "/P/a&b=c/d+e f#g?h%41%2e%2e.txt"},
      {"255 bytes", kLong255, "/P/" + kLong255},
      {"255 bytes decomposed", decomposed_255(), "/P/" + composed_170()},
      {"255 bytes, longer composed", qa_255(), "/P/" + qa_composed_510()},
      {"like a part file of another", ".keep.txt.vesk-part", ""},
      {"a part file's ending alone", "mine.vesk-part", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NamesWorld w;
    w.begin();
    w.write_local("p", c.on_disk, "odd");
    w.write_local("p", "fresh.txt", "fresh");
    w.settle();
    EXPECT_EQ(w.problems(), c.problems);
    std::vector<std::string> want = {"/P/fresh.txt", "/P/keep.txt"};
    if (!c.server_path.empty()) {
      want.push_back(c.server_path);
      if (c.on_disk.find('/') != std::string::npos) want.push_back("/P/" + model::parent_rel(c.on_disk));
      EXPECT_EQ(w.server_content(c.server_path), "odd");
    }
    std::ranges::sort(want);
    EXPECT_EQ(w.on_server(), want);
    EXPECT_EQ(NamesWorld::slurp(w.local("p") / c.on_disk), "odd") << "lost here";
    EXPECT_EQ(NamesWorld::slurp(w.local("p") / "keep.txt"), "kept");
    w.nothing_outside();
  }
}

TEST(OddNames, NamesFromTheServerAreDownloadedOnceOrShownAsProblems) {
  struct Case {
    std::string label;
    std::string server_rel;  // the file's rel on the server
    std::string on_disk;     // where it lands here; empty: nowhere
    std::string server_after = {};  // its rel on the server once synced, when not server_rel
    Problems problems = {};
  };
  const std::vector<Case> cases = {
      {"newline", "line\nbreak.txt", "line\nbreak.txt"},
      {"tab and bell", "tab\there\a.txt", "tab\there\a.txt"},
      {"escape and delete", "\x1b[31m\x7f", "\x1b[31m\x7f"},
      {"only spaces", "   ", "   "},
      {"ends in a space", "d/ends ", "d/ends "},
      {"ends in a dot", "ends.", "ends."},
      {"backslash and colon", "a\\b:c.txt", "a\\b:c.txt"},
      {"leading dashes", "--help", "--help"},
      {"characters a URL gives meaning to", "a&b=c/d+e f#g?h%41%2e%2e.txt", "a&b=c/d+e f#g?h%41%2e%2e.txt"},
      {"255 bytes", kLong255, kLong255},
      // Taken over on the server in the form its rel has here.
      {"255 bytes decomposed", decomposed_255(), decomposed_255(), composed_170()},
      {"255 bytes, longer composed", qa_255(), qa_255(), qa_composed_510()},
      {"like a part file of another", ".keep.txt.vesk-part", ""},
      {"like a cut rename's leftover", ".keep.txt.vesk-rename", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NamesWorld w;
    w.begin();
    w.server_write("/P/" + c.server_rel, "odd");
    w.server_write("/P/fresh.txt", "fresh");
    w.settle();
    EXPECT_EQ(w.problems(), c.problems);
    std::vector<std::string> want = {"fresh.txt", "keep.txt"};
    if (!c.on_disk.empty()) {
      want.push_back(c.on_disk);
      if (c.on_disk.find('/') != std::string::npos) want.push_back(model::parent_rel(c.on_disk));
      EXPECT_EQ(NamesWorld::slurp(w.local("p") / c.on_disk), "odd");
    }
    std::ranges::sort(want);
    EXPECT_EQ(w.here(), want);
    EXPECT_EQ(w.server_content("/P/" + (c.server_after.empty() ? c.server_rel : c.server_after)), "odd")
        << "lost on the server";
    EXPECT_EQ(w.server_content("/P/keep.txt"), "kept");
    EXPECT_EQ(w.on_server().size(), c.server_rel.find('/') != std::string::npos ? 4u : 3u) << "uploaded back";
    w.nothing_outside();
  }
}

// A name on disk no longer than the disk takes whose composed form is longer: the file and a
// folder so named were uploaded under the composed form, and what the server changes in them
// still comes down.
TEST(OddNames, ServerChangesReachANameLongerOnlyInComposedForm) {
  NamesWorld w;
  w.begin();
  const std::string folder = qa_255(), file = "\xe0\xa5\x98" + std::string(252, 'f');
  const std::string folder_rel = qa_composed_510();
  const std::string file_rel = "\xe0\xa4\x95\xe0\xa4\xbc" + std::string(252, 'f');
  w.write_local("p", folder + "/a.txt", "a");
  w.write_local("p", file, "mine");
  w.settle();
  ASSERT_EQ(w.server_content("/P/" + folder_rel + "/a.txt"), "a");
  ASSERT_EQ(w.server_content("/P/" + file_rel), "mine");

  w.server_write("/P/" + file_rel, "changed on the server");
  w.server_write("/P/" + folder_rel + "/a.txt", "a changed");
  w.server_write("/P/" + folder_rel + "/new.txt", "new");
  w.settle();
  EXPECT_EQ(w.problems(), Problems{});
  EXPECT_EQ(NamesWorld::slurp(w.local("p") / file), "changed on the server");
  EXPECT_EQ(NamesWorld::slurp(w.local("p") / folder / "a.txt"), "a changed");
  EXPECT_EQ(NamesWorld::slurp(w.local("p") / folder / "new.txt"), "new");
  std::vector<std::string> want = {folder, folder + "/a.txt", folder + "/new.txt", file, "keep.txt"};
  std::ranges::sort(want);
  EXPECT_EQ(w.here(), want);
}

// An item new on both sides under names that are, or may be, the same here: nothing of either is
// lost and the passes come to rest.
TEST(OddNames, NamesNewOnBothSidesUnderAnotherSpellingLoseNothing) {
  struct Case {
    std::string label;
    std::string here_rel;    // a file made here ("x/in.txt": the folder x)
    std::string server_rel;  // a file made on the server at the same time
  };
  const std::vector<Case> cases = {
      {"composed here, decomposed there", "caf\xc3\xa9.txt", "cafe\xcc\x81.txt"},
      {"decomposed here, composed there", "cafe\xcc\x81.txt", "caf\xc3\xa9.txt"},
      {"case only", "Readme.txt", "README.txt"},
      {"a folder here, a file there", "x/in.txt", "x"},
      {"a file here, a folder there", "x", "x/in.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NamesWorld w;
    w.begin();
    w.write_local("p", c.here_rel, "mine");
    w.server_write("/P/" + c.server_rel, "theirs");
    w.settle();
    std::vector<std::string> contents;
    for (const auto& e : std::filesystem::recursive_directory_iterator(w.local("p")))
      if (e.is_regular_file()) contents.push_back(NamesWorld::slurp(e.path()));
    for (const auto& path : w.on_server())
      if (auto e = w.server_stat(path); e && e->kind == ItemKind::File)
        contents.push_back(w.server.store().content(e->id).value_or(""));
    EXPECT_TRUE(std::ranges::count(contents, "mine") >= 1) << "lost what was made here";
    EXPECT_TRUE(std::ranges::count(contents, "theirs") >= 1) << "lost what was made on the server";
    EXPECT_EQ(NamesWorld::slurp(w.local("p") / "keep.txt"), "kept");
    w.nothing_outside();
  }
}

// A rename on the server that changes only letter case is followed here whatever the length of
// the name.
TEST(OddNames, CaseOnlyRenamesOnTheServerAreFollowedHere) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes.txt", "Notes.txt"},
      {std::string(250, 'n') + ".txt", "N" + std::string(249, 'n') + ".txt"},
      {std::string(251, 'n') + ".txt", "N" + std::string(250, 'n') + ".txt"},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(from.size());
    NamesWorld w;
    w.begin();
    w.server_write("/P/" + from, "renamed");
    w.write_local("p", from, "renamed");
    w.settle();
    w.server_rename("/P/" + from, to);
    w.settle();
    EXPECT_EQ(w.problems(), Problems{});
    EXPECT_EQ(w.here(), (std::vector<std::string>{to, "keep.txt"}));
    EXPECT_EQ(NamesWorld::slurp(w.local("p") / to), "renamed");
    EXPECT_EQ(w.on_server(), (std::vector<std::string>{"/P/" + to, "/P/keep.txt"}));
  }
}

// A file of the user's named like the part file of a download is neither written into nor placed
// as the download: the download waits, saying why, until the name is free.
TEST(OddNames, AFileNamedLikeADownloadsPartFileIsKept) {
  for (const std::string size : {"small", "large"}) {
    SCOPED_TRACE(size);
    NamesWorld w;
    w.begin();
    const std::string part = ".new.txt.vesk-part";
    const std::string content = size == "small" ? "from the server" : std::string(17 << 20, 's');
    w.write_local("p", part, "mine, not a download");
    w.server_write("/P/new.txt", content);
    w.settle();
    EXPECT_EQ(NamesWorld::slurp(w.local("p") / part), "mine, not a download");
    EXPECT_FALSE(std::filesystem::exists(w.local("p") / "new.txt"));
    EXPECT_TRUE(std::ranges::any_of(w.engine().activity, [](const Activity& a) {
      return a.rel == "new.txt" && a.text == "Waiting: " + std::string(engine::kPartNameTaken);
    }));

    std::filesystem::rename(w.local("p") / part, w.local("p") / "mine.txt");
    w.engine().retries.clear();
    w.settle();
    EXPECT_EQ(NamesWorld::slurp(w.local("p") / "new.txt"), content);
    EXPECT_EQ(w.server_content("/P/mine.txt"), "mine, not a download");
  }
}

// Folders made and removed through descriptors: the whole path is longer than a path may be.
struct DeepTree {
  static constexpr int kDepth = 20;
  static std::string folder_name(int i) { return std::string(240, static_cast<char>('a' + i)); }
  static std::string rel(int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) {
      out += folder_name(i);
      out += '/';
    }
    return out;
  }

  static void make(const std::filesystem::path& root, std::string_view file, std::string_view content) {
    dirwalk::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    for (int i = 0; i < kDepth; ++i) {
      const std::string name = folder_name(i);
      ::mkdirat(dir.get(), name.c_str(), 0755);
      dir = dirwalk::Fd(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(dir);
    }
    dirwalk::Fd f(
        ::openat(dir.get(), std::string(file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(f);
    ASSERT_EQ(::write(f.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }

  // The content of the file at the bottom, or none.
  static std::optional<std::string> read(const std::filesystem::path& root, std::string_view file) {
    auto fd = dirwalk::locate(root, rel(kDepth) + std::string(file), dirwalk::Missing::Fail);
    if (!fd || !fd->found) return std::nullopt;
    dirwalk::Fd f(::openat(fd->dir.get(), fd->name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return std::nullopt;
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(f.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  // Removes everything in the open folder, depth first (remove_all would need whole paths).
  static void clear(int dir) {
    dirwalk::Listing names;
    dirwalk::read_listing(dir, names);
    for (const auto& e : names.entries) {
      const char* name = names.c_name(e);
      if (::unlinkat(dir, name, 0) == 0) continue;
      dirwalk::Fd sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) clear(sub.get());
      ::unlinkat(dir, name, AT_REMOVEDIR);
    }
  }
  static void remove(const std::filesystem::path& root) {
    dirwalk::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) clear(dir.get());
  }
};

// Small and large files take different ways up and down.
TEST(OddNames, ATreeDeeperThanAPathMaySyncsBothWays) {
  for (const std::size_t size : {std::size_t{9}, std::size_t{17} << 20}) {
    SCOPED_TRACE(size);
    NamesWorld w;
    w.begin();
    const std::string here(size, 'h'), there(size, 't');
    DeepTree::make(w.local("p"), "here.txt", here);
    w.server_write("/P/" + DeepTree::rel(DeepTree::kDepth) + "there.txt", there);
    w.write_local("p", "fresh.txt", "fresh");
    w.settle();
    EXPECT_EQ(w.problems(), Problems{});
    EXPECT_EQ(w.server_content("/P/fresh.txt"), "fresh");
    EXPECT_TRUE(w.server_content("/P/" + DeepTree::rel(DeepTree::kDepth) + "here.txt") == here);
    EXPECT_TRUE(DeepTree::read(w.local("p"), "there.txt") == there);
    EXPECT_TRUE(DeepTree::read(w.local("p"), "here.txt") == here);
    w.nothing_outside();
    DeepTree::remove(w.dir.root());
  }
}

}  // namespace
}  // namespace vesk
