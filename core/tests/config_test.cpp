/*
 * Pins down how an AgentConfig is created, written to config.json, read back and refused, and how
 * the computer's display name is chosen. Saving tests start from sample() or a loaded value, save
 * into a fresh ScratchDir and inspect the bytes with read_file. Loading tests go the other way:
 * write_file puts hand-made text in place and load must accept or refuse it. Tests of a refused
 * save first write a good file, then check that its bytes survive. The ComputerName tests change
 * environment variables of the whole process, so their fixture puts the old values back.
 */
#include "config.hpp"
#include "computer_name.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace vesk {
namespace {

// Binary mode leaves line endings alone, so comparisons are byte for byte. A file that can't be
// opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces whatever the file held. The stream closes when the function returns, so a load right
// afterwards sees the whole text. Parent folders aren't created, and a failed open goes unreported
// here.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Each call builds an equal value, so a loaded config can be compared with a fresh sample(). The
// first pair, paused and order all differ from what load fills in by default, so a field lost on
// saving shows up as a mismatch. The ü, the quote and the backslash exercise text encoding and
// JSON escaping.
AgentConfig sample() {
  AgentConfig c;
  c.server_url = "https://vesk.example";
  c.username = "ann";
  c.device_id = "0123456789ab4def";
  c.device_name = "Ann's laptop ü";
  c.pairs.push_back(PairConfig{"aaaaaaaaaaaa4aaa", "/home/ann/Docs", "/Documents", Mode::Backup,
                               FirstSync::ComputerWins, true});
  c.pairs.push_back(PairConfig{"bbbbbbbbbbbb4bbb", "/home/ann/quote\"d\\", "/", Mode::TwoWay, FirstSync::Merge,
                               false});
  c.paused = true;
  c.order = TransferOrder::Smallest;
  return c;
}

TEST(ConfigNew, TrimsEveryTrailingSlashAndMakesAnId) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Only slashes at the end go: three are cut from the first address, while those inside "/a/b"
  // stay. A lone "/" shrinks to an empty address, which is accepted rather than refused.
  const Case cases[] = {{"https://h.example///", "https://h.example"},
                        {"/", ""},
                        {"https://h.example/a/b", "https://h.example/a/b"}};
  for (const auto& c : cases) {
    auto cfg = AgentConfig::new_config(c.in, "u", "d");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->server_url, c.want);
    EXPECT_EQ(cfg->username, "u");
    EXPECT_EQ(cfg->device_name, "d");
    EXPECT_EQ(cfg->device_id.size(), 16u);
    EXPECT_TRUE(cfg->pairs.empty());
    EXPECT_FALSE(cfg->paused);
    EXPECT_EQ(cfg->order, TransferOrder::Path);
  }
}

TEST(ConfigNewId, SixteenLowerHexWithVersionDigit) {
  // The set drops duplicates, so a final size of 200 proves that no two ids were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = config::new_id();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 16u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    // Index 12 is where a UUID written without hyphens carries its version, and 4 is the random
    // kind. The ids are thus shaped like the first half of such a UUID. The length is asserted
    // first so this index exists.
    EXPECT_EQ((*id)[12], '4') << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ConfigFile, SavedLayoutByteForByte) {
  test::ScratchDir dir;
  ASSERT_TRUE(sample().save(dir.root()));
  // Key order, two-space indents and the missing newline at the end are all part of the layout.
  // The ü is stored as plain UTF-8, not as an escape, while the quote and backslash in the second
  // local path each gain a backslash.
  const std::string want =
      "{\n"
      "  \"serverUrl\": \"https://vesk.example\",\n"
      "  \"username\": \"ann\",\n"
      "  \"deviceId\": \"0123456789ab4def\",\n"
      "  \"deviceName\": \"Ann's laptop ü\",\n"
      "  \"pairs\": [\n"
      "    {\n"
      "      \"id\": \"aaaaaaaaaaaa4aaa\",\n"
      "      \"localPath\": \"/home/ann/Docs\",\n"
      "      \"remotePath\": \"/Documents\",\n"
      "      \"mode\": \"backup\",\n"
      "      \"firstSync\": \"computer-wins\",\n"
      "      \"paused\": true\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"bbbbbbbbbbbb4bbb\",\n"
      "      \"localPath\": \"/home/ann/quote\\\"d\\\\\",\n"
      "      \"remotePath\": \"/\",\n"
      "      \"mode\": \"two-way\",\n"
      "      \"firstSync\": \"merge\",\n"
      "      \"paused\": false\n"
      "    }\n"
      "  ],\n"
      "  \"paused\": true,\n"
      "  \"order\": \"smallest\"\n"
      "}";
  EXPECT_EQ(read_file(dir.root() / "config.json"), want);
  // save writes under this temporary name first, so nothing may be left of it after a success.
  EXPECT_FALSE(std::filesystem::exists(dir.root() / "config.json.tmp"));

  auto back = AgentConfig::load(dir.root());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, sample());
}

TEST(ConfigFile, EmptyPairsAndCompactForm) {
  test::ScratchDir dir;
  AgentConfig c = sample();
  c.pairs.clear();
  // Neither "nested" nor "state" exists yet, so save has to create both levels.
  ASSERT_TRUE(c.save(dir.root() / "nested" / "state"));
  const std::string text = read_file(dir.root() / "nested" / "state" / "config.json");
  // An empty list stays on one line. The newline and two spaces in the searched text tie the match
  // to an indented line of its own.
  EXPECT_NE(text.find("\n  \"pairs\": [],\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  // The compact form has the same keys in the same order as the file, without any white space
  // between them.
  auto compact = c.to_compact_text();
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact,
            R"({"serverUrl":"https://vesk.example","username":"ann","deviceId":"0123456789ab4def",)"
            R"("deviceName":"Ann's laptop ü","pairs":[],"paused":true,"order":"smallest"})");
}

TEST(ConfigFile, SaveReplacesAndKeepsNoExtraKeys) {
  test::ScratchDir dir;
  write_file(dir.root() / "config.json",
             R"({"serverUrl":"s","deviceId":"d","deviceName":"n","future":{"x":[1,2]},)"
             R"("pairs":[{"id":"p","localPath":"/l","remotePath":"/r","later":true}]})");
  // Unknown keys are skipped at the top level and inside a pair, even when their value is nested.
  // They aren't carried in the loaded value, so the save that follows drops them from the file.
  auto c = AgentConfig::load(dir.root());
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(c->save(dir.root()));
  const std::string text = read_file(dir.root() / "config.json");
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_EQ(text.find("later"), std::string::npos);
}

TEST(ConfigFile, LoadDefaults) {
  test::ScratchDir dir;
  // Keys may come in any order, with mixed line endings and white space around the object. Just
  // the required keys are given here, three at the top and three in the pair.
  write_file(dir.root() / "config.json",
             " {\"deviceName\": \"n\",\r\n\"deviceId\":\"d\", \"serverUrl\":\"s\",\n"
             "\"pairs\":[{\"remotePath\":\"/r\",\"id\":\"p\",\"localPath\":\"/l\"}]}\n ");
  auto c = AgentConfig::load(dir.root());
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->username, "");
  EXPECT_FALSE(c->paused);
  EXPECT_EQ(c->order, TransferOrder::Path);
  // Asserted rather than expected, because indexing an empty list below would be undefined
  // behaviour.
  ASSERT_EQ(c->pairs.size(), 1u);
  EXPECT_EQ(c->pairs[0].mode, Mode::TwoWay);
  EXPECT_EQ(c->pairs[0].first_sync, FirstSync::Merge);
  EXPECT_FALSE(c->pairs[0].paused);
  EXPECT_EQ(c->pairs[0].local_path, "/l");
}

TEST(ConfigFile, LoadAlternativeForms) {
  test::ScratchDir dir;
  // The array form, with defaulted fields left off, and the {"variant": null} form of an enumeration.
  write_file(dir.root() / "config.json",
             R"(["s","u","d","n",[["p","/l","/r",{"backup":null}]],true])");
  auto c = AgentConfig::load(dir.root());
  ASSERT_TRUE(c) << c.error().display();
  // Positions follow the saved key order, so "u" at index 1 is the username and true at index 5 is
  // paused. The seventh element, order, is left off, as are the pair's last two, which is why
  // first_sync reads as Merge.
  EXPECT_EQ(c->username, "u");
  EXPECT_TRUE(c->paused);
  ASSERT_EQ(c->pairs.size(), 1u);
  EXPECT_EQ(c->pairs[0].mode, Mode::Backup);
  EXPECT_EQ(c->pairs[0].first_sync, FirstSync::Merge);
}

TEST(ConfigFile, LoadRefusals) {
  struct Case {
    std::string text;
    std::string error_contains;
  };
  // Holds the required fields without braces, so a case can append to it and fail for the appended
  // part alone.
  const std::string head = R"("serverUrl":"s","deviceId":"d","deviceName":"n")";
  // Variant names are case-sensitive: "Newest" is refused although "newest" is valid. Null isn't
  // the same as absent: username may be left out but not set to null. An array may drop defaulted
  // elements at its end, but three elements stop before the required deviceName. Text after the
  // closing brace is an error too.
  const Case cases[] = {
      {"{" + head + R"(,"order":"Newest"})", "unknown variant `Newest`, expected one of `path`, `newest`, `smallest`"},
      {"{" + head + R"(,"pairs":[{"id":"p","localPath":"/l","remotePath":"/r","mode":"Two-way"}]})",
       "unknown variant `Two-way`, expected `two-way` or `backup`"},
      {"{" + head + R"(,"pairs":[{"id":"p","localPath":"/l","remotePath":"/r","firstSync":"SERVER-wins"}]})",
       "unknown variant"},
      {"{" + head + R"(,"username":null})", "invalid type: null"},
      {"{" + head + R"(,"pairs":null})", "invalid type: null"},
      {"{" + head + R"(,"paused":"true"})", "expected a boolean"},
      {"{" + head + R"(,"serverUrl":"t"})", "duplicate field `serverUrl`"},
      {R"({"serverUrl":"s","deviceName":"n"})", "missing field `deviceId`"},
      {"{" + head + R"(,"pairs":[{"id":"p","localPath":"/l"}]})", "missing field `remotePath`"},
      {R"(["s","u","d"])", "invalid length 3, expected struct AgentConfig with 7 elements"},
      {"{" + head + R"(,"order":"path","x":1,"y":2,"z":3,"w":4,"v":5,"q":6,"r":7} [])", "parse error"},
      {"{" + head + "} x", "parse error at line 1"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    write_file(dir.root() / "config.json", c.text);
    auto cfg = AgentConfig::load(dir.root());
    ASSERT_FALSE(cfg) << c.text;
    // Bad content comes back under the Io kind, so the cases are told apart by their display text.
    EXPECT_EQ(cfg.error().kind(), ErrorKind::Io);
    EXPECT_NE(cfg.error().display().find(c.error_contains), std::string::npos)
        << c.text << " gave: " << cfg.error().display();
  }
}

TEST(ConfigFile, LoadMissingAndInvalidUtf8) {
  test::ScratchDir dir;
  auto missing = AgentConfig::load(dir.root());
  ASSERT_FALSE(missing);
  // The errno lets a caller tell a config that isn't there yet from one that can't be read.
  EXPECT_EQ(missing.error().io_errno(), ENOENT);

  // The byte 0xff never occurs in UTF-8. The text also lacks required fields, yet the result is
  // EILSEQ, so the encoding is judged before missing fields are reported.
  write_file(dir.root() / "config.json", "{\"serverUrl\":\"\xff\"}");
  auto bad = AgentConfig::load(dir.root());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().io_errno(), EILSEQ);
}

TEST(ConfigFile, NonUtf8LocalPathIsRefusedAndNothingWritten) {
  test::ScratchDir dir;
  ASSERT_TRUE(sample().save(dir.root()));
  const std::string before = read_file(dir.root() / "config.json");

  AgentConfig c = sample();
  // A POSIX path may hold any bytes except NUL, but JSON text must be valid Unicode, so such a
  // path can't be stored faithfully. It is refused instead of altered.
  c.pairs[0].local_path = std::filesystem::path(std::string("/home/ann/\xff\xfe"));
  auto saved = c.save(dir.root());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(dir.root() / "config.json"), before);
  auto compact = c.to_compact_text();
  ASSERT_FALSE(compact);
  EXPECT_EQ(compact.error().display(), "path contains invalid UTF-8 characters");
}

TEST(ConfigFile, NonUtf8TextIsRefusedWithoutThrowing) {
  // Only the local path comes from the file system, but any text handed in may be bad bytes.
  const std::string bad = "ann\xff";
  // Each function spoils one field of a fresh sample, so the index in a failure message names the
  // field. The last one uses the second pair, which shows that checking goes beyond the first.
  // They hold bad by reference, so it must outlive the loop.
  auto cases = std::vector<std::function<void(AgentConfig&)>>{
      [&](AgentConfig& c) { c.server_url = bad; },
      [&](AgentConfig& c) { c.username = bad; },
      [&](AgentConfig& c) { c.device_name = bad; },
      [&](AgentConfig& c) { c.pairs[1].remote_path = bad; },
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    test::ScratchDir dir;
    ASSERT_TRUE(sample().save(dir.root()));
    const std::string before = read_file(dir.root() / "config.json");
    AgentConfig c = sample();
    cases[i](c);
    EXPECT_FALSE(c.to_compact_text()) << i;
    auto saved = c.save(dir.root());
    ASSERT_FALSE(saved) << i;
    EXPECT_EQ(saved.error().kind(), ErrorKind::Io) << i;
    EXPECT_EQ(read_file(dir.root() / "config.json"), before) << i;
  }
}

TEST(ConfigFile, FailedRenameKeepsTheOldFile) {
  test::ScratchDir dir;
  ASSERT_TRUE(sample().save(dir.root()));
  const std::string before = read_file(dir.root() / "config.json");
  // A folder in the way of the temporary file makes the write fail.
  std::filesystem::create_directory(dir.root() / "config.json.tmp");
  AgentConfig c = sample();
  c.username = "someone else";
  // The new content goes through config.json.tmp, so a failure there comes before config.json is
  // replaced.
  ASSERT_FALSE(c.save(dir.root()));
  EXPECT_EQ(read_file(dir.root() / "config.json"), before);
}

// What couldn't be read is kept byte for byte, out of the way of the next save, and never
// replaced by a later one set aside.
TEST(ConfigFile, AnUnreadableFileIsSetAsideAndKept) {
  test::ScratchDir dir;
  // With no config.json there is nothing to set aside, and that is reported as an error instead of
  // an empty success.
  auto none = config::set_aside_unreadable(dir.root());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().io_errno(), ENOENT);

  write_file(dir.root() / "config.json", "{\"serverUrl\": ");
  auto first = config::set_aside_unreadable(dir.root());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, dir.root() / "config.json.unreadable");
  ASSERT_TRUE(sample().save(dir.root()));
  EXPECT_EQ(read_file(*first), "{\"serverUrl\": ");

  write_file(dir.root() / "config.json", "second");
  auto second = config::set_aside_unreadable(dir.root());
  ASSERT_TRUE(second) << second.error().display();
  // The plain suffix counts as the first, so numbering starts at 2. Reusing the plain name would
  // overwrite the earlier file, whose content is checked again below.
  EXPECT_EQ(*second, dir.root() / "config.json.unreadable.2");
  EXPECT_EQ(read_file(*second), "second");
  EXPECT_EQ(read_file(*first), "{\"serverUrl\": ");
  EXPECT_FALSE(std::filesystem::exists(dir.root() / "config.json"));
}

// The state folder holds the account's data: kept to its owner even under a permissive umask,
// whether save makes the folder or finds it open to everyone.
TEST(ConfigFile, KeptToItsOwnerWhateverTheUmask) {
  // The umask belongs to the whole process. Restoring it in the destructor also covers an ASSERT
  // that returns early, so later tests don't run under a changed mask.
  struct UmaskAs {
    mode_t old;
    // umask returns the previous mask as it sets the new one. Under 022, a folder requested with
    // 0777 comes out as 0755 and a file requested with 0666 as 0644, so the modes expected below
    // can't come from the mask.
    explicit UmaskAs(mode_t m) : old(::umask(m)) {}
    ~UmaskAs() { ::umask(old); }
  } loose(022);
  auto mode_of = [](const std::filesystem::path& p) {
    struct ::stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // st_mode also carries the file type, and the mask keeps only the permission and special bits.
    return st.st_mode & 07777;
  };
  test::ScratchDir dir;
  const auto open_folder = dir.root() / "open";
  std::filesystem::create_directory(open_folder);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
  // The first folder exists and is open to others, the second has to be made along with its
  // parent. Only the state folder itself is checked, not "new" above it.
  for (const auto& state : {open_folder, dir.root() / "new" / "state"}) {
    SCOPED_TRACE(state.native());
    ASSERT_TRUE(sample().save(state));
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_EQ(mode_of(state / "config.json"), 0600u);
  }
}

// Saves both variables before each test and puts them back afterwards, so tests can set or remove
// them freely. An empty optional stands for a variable that wasn't set, which differs from one set
// to an empty string.
class ComputerName : public ::testing::Test {
 protected:
  void SetUp() override {
    save("COMPUTERNAME", computer_);
    save("HOSTNAME", host_);
  }
  void TearDown() override {
    restore("COMPUTERNAME", computer_);
    restore("HOSTNAME", host_);
  }
  static void save(const char* var, std::optional<std::string>& slot) {
    // Copied into a string, since the pointer from getenv may go stale once the variable is
    // changed.
    if (const char* v = std::getenv(var)) slot = v;
  }
  static void restore(const char* var, const std::optional<std::string>& slot) {
    if (slot) ::setenv(var, slot->c_str(), 1);
    else ::unsetenv(var);
  }
  // Null removes the variable, while an empty string would leave it set but empty.
  static void set(const char* var, const char* value) {
    if (value) ::setenv(var, value, 1);
    else ::unsetenv(var);
  }
  std::optional<std::string> computer_, host_;
};

TEST_F(ComputerName, Table) {
  struct Case {
    std::optional<std::string> host_name;  // the machine's
    const char* computer;
    const char* host;
    const char* want;
  };
  // The order is the host name, COMPUTERNAME, HOSTNAME, then "My computer". An empty, blank or
  // non-UTF-8 host name passes the turn on. COMPUTERNAME is stricter: once it is valid UTF-8 it
  // ends the search, so " " gives "My computer" even with HOSTNAME set to "box". Blanks around a
  // usable name are kept.
  const Case cases[] = {
      {std::nullopt, nullptr, nullptr, "My computer"},
      {std::nullopt, nullptr, "box", "box"},
      {std::nullopt, nullptr, " \t", "My computer"},
      {std::nullopt, "  Ann's Mac ", "box", "  Ann's Mac "},
      {std::nullopt, " ", "box", "My computer"},
      {std::nullopt, "\xe3\x80\x80", nullptr, "My computer"},  // ideographic space only
      {std::nullopt, "\xff", "box", "box"},                    // not UTF-8: falls through to HOSTNAME
      // The host name comes first: a desktop session exports neither variable.
      {"ann-laptop", nullptr, nullptr, "ann-laptop"},
      {"ann-laptop", "Ann's PC", "box", "ann-laptop"},
      {"", nullptr, "box", "box"},
      {" ", "Ann's PC", nullptr, "Ann's PC"},
      {"\xff", nullptr, nullptr, "My computer"},
  };
  for (const auto& c : cases) {
    set("COMPUTERNAME", c.computer);
    set("HOSTNAME", c.host);
    EXPECT_EQ(config::computer_name(c.host_name), c.want)
        << c.host_name.value_or("(none)") << " / " << (c.computer ? c.computer : "(unset)");
  }
}

TEST_F(ComputerName, TheMachinesHostNameWithoutTheVariables) {
  set("COMPUTERNAME", nullptr);
  set("HOSTNAME", nullptr);
  // Zeroed and passed with one byte held back, so the name ends in a NUL even if gethostname cuts
  // it short.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  // An empty host name would fall through to the default text, and the comparison below would
  // fail.
  if (name[0] == '\0') GTEST_SKIP() << "this machine has no host name";
  EXPECT_EQ(config::computer_name(), name);
}

}  // namespace
}  // namespace vesk
