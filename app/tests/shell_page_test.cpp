// The page table, the scheme's answers and policy, the bridge's access rule, the resolver and
// the pool: no display needed.
#include <glib.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <unistd.h>

#include "bridge.hpp"
#include "desktop.hpp"
#include "page_table.hpp"
#include "worker_pool.hpp"

namespace vesk {
namespace {

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PageTable, EveryFileDecompressesToTheBuiltBytes) {
  std::filesystem::path dir = VESK_PAGE_DIR;
  std::set<std::string> on_disk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Keys take the table's form, a leading slash and forward slashes throughout: a file x.js in
    // the subfolder assets becomes "/assets/x.js".
    if (e.is_regular_file()) on_disk.insert("/" + std::filesystem::relative(e.path(), dir).generic_string());
  }
  std::set<std::string> in_table;
  for (const auto& f : pages::embedded().files) {
    in_table.insert(std::string(f.path));
    auto bytes = pages::decompress(f);
    ASSERT_TRUE(bytes) << f.path;
    // The leading slash has to go before the join: appending an absolute path to a
    // std::filesystem::path replaces the folder instead of extending it.
    EXPECT_EQ(*bytes, read_file(dir / std::string(f.path).substr(1))) << f.path;
    // Strictly smaller, so an empty file, or one that compression doesn't shrink, fails here.
    EXPECT_LT(f.brotli.size(), bytes->size()) << f.path;
  }
  // Equality of the sets checks both directions: a built file absent from the table fails, and so
  // does an entry with no file behind it.
  EXPECT_EQ(in_table, on_disk);
  EXPECT_TRUE(in_table.contains("/index.html"));
}

TEST(PageTable, RequestPaths) {
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  std::string script;
  // The script's name is taken from the table, not written out here, so the test doesn't depend on
  // what the build calls it. With several scripts the last one is used.
  for (const auto& f : pages::embedded().files) {
    if (f.path.ends_with(".js")) script = f.path;
  }
  ASSERT_FALSE(script.empty());
  std::string encoded = script;  // "/assets/x.js" with its dot and slash percent-encoded
  // The dot is encoded first, then the first slash after the leading one: "/assets/x.js" becomes
  // "/assets/x%2Ejs", then "/assets%2fx%2Ejs". One escape has an upper-case hex digit and the
  // other a lower-case one, so decoding must accept both. A script directly under the root would
  // have no second slash, and replace would throw.
  encoded.replace(encoded.rfind('.'), 1, "%2E");
  encoded.replace(encoded.find('/', 1), 1, "%2f");
  // The cases hold views into script and encoded, so neither string may change from here on. Paths
  // that match nothing, differ in case or carry a broken escape all expect the index page.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/%69ndex.html", "/index.html"},
      {script, script},
      {encoded, script},
      {"/missing.js", "/index.html"},
      {"/assets/", "/index.html"},
      {"/INDEX.HTML", "/index.html"},
      {"//index.html", "/index.html"},  // only one "/" is dropped: not in the table
      {"/../index.html", "/index.html"},
      {"/%zz", "/index.html"},
      {"/%", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(pages::resolve(pages::embedded(), c.request).path, c.served) << c.request;
  // Unlike resolve, find has no fallback: a path that differs only in case gives null.
  EXPECT_EQ(pages::find(pages::embedded(), "/INDEX.HTML"), nullptr);
}

TEST(PageTable, PolicyAddsSelfAndTheScriptHashes) {
  // A hash source per script of the page: the SHA-256 of its bytes, base64.
  std::string hashes;
  // The hashes are gathered in table order, and the policy must list them in that same order
  // because the whole string is compared.
  for (const auto& f : pages::embedded().files) {
    if (!f.path.ends_with(".js")) continue;
    std::string script = *pages::decompress(f);
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(script.data(), script.size(), digest, &n, EVP_sha256(), nullptr);
    // 32 bytes encode to 44 base64 characters, and EVP_EncodeBlock adds a terminating NUL, so 45
    // of the 64 bytes are used. The returned length leaves the NUL out.
    unsigned char b64[64];
    int len = EVP_EncodeBlock(b64, digest, 32);
    hashes += " 'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len)) + "'";
  }
  ASSERT_FALSE(hashes.empty());
  EXPECT_EQ(pages::content_security_policy(pages::embedded()),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:; "
            "script-src 'self'" + hashes);

  // A policy whose script-src names 'self' already keeps one; no script, no script-src.
  EXPECT_EQ(pages::content_security_policy(pages::PageSet{pages::embedded().files, {}}),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:");
}

struct Recorded {
  std::vector<std::string> names;
  CommandHandler handler() {
    // The lambda keeps a pointer to this object, so the Recorded must outlive the handler. Each
    // name is noted before it is examined, so even a command that is turned down counts as having
    // reached the handler. Returning false leaves the resolver unanswered, and dispatch then
    // reports the command as not found.
    return [this](const std::string& name, const nlohmann::json& args, const Resolver& r) {
      names.push_back(name);
      if (name == "echo") {
        r.resolve(args);
        return true;
      }
      if (name == "boom") {
        r.reject("can't do that: the disk is full");
        return true;
      }
      return false;
    };
  }
};

struct Answer {
  bool ok = false;
  std::string text;
  int count = 0;
};

// The count exposes a second answer, which the other two fields would merely overwrite. The Answer
// is held by reference and must outlive every copy of the resolver, since dropping the last
// unanswered copy also writes to it.
Resolver recording(Answer& a) {
  return Resolver([&a](bool ok, std::string text) {
    a.ok = ok;
    a.text = std::move(text);
    ++a.count;
  });
}

TEST(Bridge, AccessAndRouting) {
  const std::string ours = "vesk://app/index.html";
  struct Case {
    std::string page;
    std::string name;
    nlohmann::json args;
    bool ok;
    std::string text;
    bool reaches_handler;
  };
  const Case cases[] = {
      {ours, "echo", {{"a", 1}}, true, R"({"a":1})", true},
      {ours, "boom", {}, false, "can't do that: the disk is full", true},
      {ours, "snapshot", {}, false, "Command snapshot not found", true},
      {ours, "shell:path.join", {{"parts", {"/home/ann", "Documents", "x"}}}, true, R"("/home/ann/Documents/x")", false},
      {ours, "shell:path.resolve_directory", {{"directory", "nowhere"}}, false, "unknown directory nowhere", false},
      {ours, "shell:window.close", {}, false, "Command shell:window.close not allowed by ACL", false},
      {ours, "plugin:autostart|is_enabled", {}, false, "Command plugin:autostart|is_enabled not allowed by ACL", false},
      {"vesk://app", "echo", {{"a", 1}}, true, R"({"a":1})", true},
      {"http://127.0.0.1:8080/", "echo", {}, false, "Command echo not allowed by ACL", false},
      {"vesk://app.evil/index.html", "snapshot", {}, false, "Command snapshot not allowed by ACL", false},
      {"vesk://other/index.html", "echo", {}, false, "Command echo not allowed by ACL", false},
      {"about:blank", "shell:path.join", {{"parts", {"a"}}}, false, "Command shell:path.join not allowed by ACL", false},
  };
  for (const auto& c : cases) {
    Recorded rec;
    Answer a;
    bridge::dispatch(c.page, c.name, c.args, rec.handler(), recording(a));
    SCOPED_TRACE(c.page + " " + c.name);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(!rec.names.empty(), c.reaches_handler);
  }
  Answer none;
  bridge::dispatch(ours, "snapshot", {}, CommandHandler(), recording(none));  // no handler yet
  EXPECT_EQ(none.text, "Command snapshot not found");
}

TEST(Bridge, PathServiceResolvesTheSevenFolders) {
  // The user's folders as the desktop records them. GLib keeps the home folder it first read for
  // the whole process (another test may have read it already), and reads the folders file again
  // only when told to.
  const std::string home = g_get_home_dir();
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string because the later setenv may invalidate the pointer getenv returned. The
  // optional keeps "unset" apart from "set but empty", so the right one is restored at the end.
  const std::optional<std::string> saved_config = old_config ? std::optional<std::string>(old_config) : std::nullopt;
  std::string config = std::filesystem::temp_directory_path() / ("vesk-userdirs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(config);
  // The temporary stream closes at the end of this statement, so the file is completely written
  // before GLib is told to read it.
  std::ofstream(std::filesystem::path(config) / "user-dirs.dirs")
      << "XDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DOWNLOAD_DIR=\"$HOME/Down\"\n"
         "XDG_PICTURES_DIR=\"$HOME/Pics\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIR=\"$HOME/Vids\"\n";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  // Must come after both the file and the variables are in place, as GLib reads them during this
  // call.
  g_reload_user_special_dirs_cache();
  const std::pair<const char*, std::string> cases[] = {
      {"desktop", home + "/Desk"}, {"documents", home + "/Docs"}, {"downloads", home + "/Down"},
      {"pictures", home + "/Pics"}, {"audio", home + "/Music"},   {"video", home + "/Vids"},
      {"home", home},
  };
  for (const auto& [d, want] : cases) {
    auto r = bridge::path_service("shell:path.resolve_directory", {{"directory", d}});
    ASSERT_TRUE(r) << d << ": " << r.error().display();
    EXPECT_EQ(r->get<std::string>(), want) << d;
  }
  // The process's other tests keep their own configuration folder.
  if (saved_config)
    ::setenv("XDG_CONFIG_HOME", saved_config->c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(config);
  // A part that isn't a string, or no parts at all, is an error and not an exception.
  EXPECT_FALSE(bridge::path_service("shell:path.join", {{"parts", {"a", 1}}}));
  EXPECT_FALSE(bridge::path_service("shell:path.join", nlohmann::json::object()));
}

TEST(Resolver, AnswersOnceAndADroppedOneStillAnswers) {
  Answer a;
  {
    // Copies share one answer: the copy's 42 settles it, and the later reject through the original
    // is ignored.
    Resolver r = recording(a);
    Resolver copy = r;
    copy.resolve(42);
    r.reject("late");
  }
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.text, "42");

  Answer dropped;
  { Resolver r = recording(dropped); }
  EXPECT_EQ(dropped.count, 1);
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.text, "the command ended without an answer");
}

TEST(WorkerPool, BlockingTasksDoNotStarveTheNextOne) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> done = 0;
  {
    // The mutex, the condition variable and the counters are declared outside this block, because
    // the pool's destructor waits for tasks that still use them.
    WorkerPool pool(4);
    // Two tasks block until the third one releases them: needs three workers at once.
    for (int i = 0; i < 2; ++i) {
      pool.spawn([&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released; });
        ++done;
      });
    }
    pool.spawn([&] {
      {
        // The flag changes under the lock, so a waiter can't test it, miss the notification and
        // then sleep for good.
        std::lock_guard lock(m);
        released = true;
      }
      cv.notify_all();
      ++done;
    });
    pool.spawn([] { throw std::runtime_error("a failing task ends alone"); });
    pool.spawn([&] { ++done; });
  }  // waits for everything
  // Two waiters, the releasing task and the last one make 4. The throwing task adds nothing, and
  // must neither end the process nor keep the pool from finishing.
  EXPECT_EQ(done, 4);
}

TEST(WorkerPool, SettledAnswersWhetherTasksRemain) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  // Declared after the mutex, the condition variable and the flag, so it is destroyed, and its
  // task finished, before they go.
  WorkerPool pool(2);
  EXPECT_TRUE(pool.settled(std::chrono::milliseconds(0)));
  pool.spawn([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return released; });
  });
  // The task can't end before released is set, so this is false however slow the machine is; 20 ms
  // is only how long the call waits.
  EXPECT_FALSE(pool.settled(std::chrono::milliseconds(20)));
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(pool.settled(std::chrono::seconds(30)));  // a hang guard
}

TEST(Autostart, ExecQuotesThePathByTheDesktopEntryRules) {
  struct Case {
    const char* exe;
    const char* exec;
  };
  // Two escapings stack up. Inside the quotes, a dollar, backtick, double quote or backslash gets
  // a backslash, then each backslash is doubled as in any string value of the file: $HOME becomes
  // \$HOME, then \\$HOME, and a single backslash ends as four. A percent sign is doubled, and a
  // newline becomes the two characters \n.
  const Case cases[] = {
      {"/usr/bin/vesk-sync", R"("/usr/bin/vesk-sync" --background)"},
      {"/opt/Vesk Sync/vesk-sync", R"("/opt/Vesk Sync/vesk-sync" --background)"},
      {"/home/ann/100% sync/vesk-sync", R"("/home/ann/100%% sync/vesk-sync" --background)"},
      {"/tmp/$HOME/`x`/\"q\"/vesk-sync", R"("/tmp/\\$HOME/\\`x\\`/\\"q\\"/vesk-sync" --background)"},
      {"/tmp/back\\slash/vesk-sync", R"("/tmp/back\\\\slash/vesk-sync" --background)"},
      {"/tmp/new\nline/vesk-sync", R"("/tmp/new\nline/vesk-sync" --background)"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::autostart_exec(c.exe), c.exec) << c.exe;
  std::string entry = shell::autostart_entry("/usr/bin/vesk-sync");
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  // The newlines on both sides pin the whole line, so nothing may precede the key or follow the
  // argument.
  EXPECT_NE(entry.find("\nExec=\"/usr/bin/vesk-sync\" --background\n"), std::string::npos);
}

}  // namespace
}  // namespace vesk
