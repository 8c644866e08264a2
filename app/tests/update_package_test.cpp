// The Linux update package: what the archive may hold, the install beside the running program,
// the restart, and the whole road from the endpoint to the restarted stand-in executable with
// both signatures and the signed manifest checked.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "support/api_support.hpp"
#include "support/file_caps.hpp"
#include "support/mutate.hpp"
#include "support/scratch_dir.hpp"
#include "update/package.hpp"
#include "update/semver.hpp"
#include "update/updater.hpp"
#include "update_support.hpp"

// Feeds read_package with tar archives built in memory, then tries the install, the restart and
// the updater on scratch files. tar_of turns a list of TarEntry into archive bytes, and
// lying_about_size rewrites one header in them. The UpdateRoad tests share the fixture's server,
// keys and target file: offer() has to run before downloaded(), which asks the server for the
// update and leaves the raw archive in `bytes`, where install() takes it from. The last test runs
// altered packages and version texts through the readers and checks rules that hold whether a text
// is read or refused.
extern char** environ;

namespace vesk::update {
namespace {

using ::testing::HasSubstr;
using vesk::test::ScratchDir;
using vesk::testing::read_file;

// The second argument picks the constructor: text makes a regular file with that content, while a
// number such as AE_IFDIR or AE_IFLNK sets the entry type and leaves the data empty.
struct TarEntry {
  TarEntry(std::string n, std::string d) : name(std::move(n)), data(std::move(d)) {}
  TarEntry(std::string n, unsigned t, std::string sym = {}, std::string hard = {})
      : name(std::move(n)), type(t), symlink(std::move(sym)), hardlink(std::move(hard)) {}

  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
  std::string symlink;
  // A hard link has no file type of its own in libarchive: the entry stays AE_IFREG, and a
  // non-empty target here turns it into a link.
  std::string hardlink;
};

// Writes the entries in the given order, so tests can swap or repeat names. The archive with its
// headers and padding has to fit into 1 MiB, because libarchive writes into this fixed buffer and
// can't grow it.
std::string tar_of(const std::vector<TarEntry>& entries) {
  std::string buf(1 << 20, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0755);
    if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    // The size goes into the header, which is written ahead of the data, so it has to be set
    // before archive_write_header. Links and folders get 0.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive blocks and flushes what is still buffered, so `used` is
  // final only from here on and the buffer can be cut to it.
  archive_write_close(a);
  archive_write_free(a);
  buf.resize(used);
  return buf;
}

// These 46 bytes are the manifest of the accepted archive; one row below pads them with 65,536
// spaces to 65,582 bytes, past the 64 KiB limit but still valid JSON.
const std::string kManifest = R"({"version":"0.12.0","platform":"linux-x86_64"})";

// The archive with the size field of `name`'s header claiming `claimed` bytes (base-256, as tar
// writes sizes past its octal field), its checksum made good again.
std::string lying_about_size(std::string tar, const std::string& name, std::uint64_t claimed) {
  // Tar headers start on 512-byte boundaries with the name at offset 0. The comparison includes
  // the terminating NUL, so a longer name that merely begins with `name` doesn't match.
  for (std::size_t at = 0; at + 512 <= tar.size(); at += 512) {
    if (tar.compare(at, name.size() + 1, name.c_str(), name.size() + 1) != 0) continue;
    char* h = tar.data() + at;
    // The size field is the 12 bytes from offset 124; the high bit in its first byte marks the
    // rest as a binary number instead of octal digits.
    h[124] = static_cast<char>(0x80);
    // Big-endian, lowest byte at offset 135. For 8 GiB, which is 2 times 2^32, only i = 4 gives a
    // non-zero byte: 2 at offset 131. From i = 8 on the shift would reach the width of the 64-bit
    // value, which is undefined, so zeros are written instead.
    for (int i = 0; i < 11; ++i) h[124 + 11 - i] = static_cast<char>(i < 8 ? (claimed >> (8 * i)) & 0xff : 0);
    // The checksum is defined over the header with its own eight bytes read as spaces, so they are
    // blanked before summing.
    std::fill(h + 148, h + 156, ' ');
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
    // Six octal digits and a NUL fill offsets 148 to 154, and the space follows at 155. The
    // largest possible sum, 512 * 255 = 130560, is 377000 in octal and still fits.
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    return tar;
  }
  ADD_FAILURE() << "no header of " << name;
  return tar;
}

// A header's size is a claim: one larger than the package is refused before anything is set
// aside for it (8 GiB ended the program; 64 MiB cost 64 MiB before the archive read as cut).
TEST(UpdatePackage, AnEntryClaimingMoreThanThePackageIsRefused) {
  const std::string tar = tar_of({{"manifest.json", kManifest}, {"vesk-sync", "#!/bin/sh\n"}});
  // 67108864 and 8589934592 bytes. The 64-bit operands matter, since 8 << 30 doesn't fit into an
  // int.
  for (std::uint64_t claimed : {std::uint64_t{64} << 20, std::uint64_t{8} << 30}) {
    SCOPED_TRACE(claimed);
    auto r = read_package(lying_about_size(tar, "vesk-sync", claimed));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "the update package is damaged: \"vesk-sync\" claims " +
                                       std::to_string(claimed) + " bytes, more than the whole package holds");
  }
}

TEST(UpdatePackage, HoldsExactlyTheManifestAndTheExecutable) {
  // The accepted archive comes first: the rows below vary it, so their refusals can be put down to
  // what each row changes.
  auto good = read_package(tar_of({{"manifest.json", kManifest}, {"vesk-sync", "#!/bin/sh\n"}}));
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(good->version, "0.12.0");
  EXPECT_EQ(good->platform, "linux-x86_64");
  EXPECT_EQ(good->executable, "#!/bin/sh\n");
  // Order doesn't matter.
  EXPECT_TRUE(read_package(tar_of({{"vesk-sync", "x"}, {"manifest.json", kManifest}})));

  // `error_part` is only a piece of the expected message, enough to show that the refusal has the
  // intended reason and not another one.
  struct Bad {
    const char* what;
    std::string bytes;
    const char* error_part;
  };
  // The folder row expects "vesk-sync/" because libarchive adds the slash to a folder's name when
  // it writes the header.
  const std::vector<Bad> bad = {
      {"another file", tar_of({{"manifest.json", kManifest}, {"vesk-sync", "x"}, {"README", "hi"}}),
       "\"README\", which doesn't belong"},
      {"no manifest", tar_of({{"vesk-sync", "x"}}), "has no manifest.json"},
      {"no executable", tar_of({{"manifest.json", kManifest}}), "has no vesk-sync"},
      {"executable in a folder", tar_of({{"manifest.json", kManifest}, {"bin/vesk-sync", "x"}}),
       "bin/vesk-sync"},
      {"dot folder", tar_of({{"manifest.json", kManifest}, {"./vesk-sync", "x"}}), "./vesk-sync"},
      {"a folder entry", tar_of({{"manifest.json", kManifest}, {"vesk-sync", AE_IFDIR}}), "\"vesk-sync/\""},
      {"a symbolic link", tar_of({{"manifest.json", kManifest}, {"vesk-sync", AE_IFLNK, "/bin/sh"}}),
       "plain file"},
      {"a hard link", tar_of({{"manifest.json", kManifest}, {"vesk-sync", AE_IFREG, "", "manifest.json"}}),
       "plain file"},
      {"the executable twice", tar_of({{"manifest.json", kManifest}, {"vesk-sync", "a"}, {"vesk-sync", "b"}}),
       "twice"},
      {"a manifest that isn't JSON", tar_of({{"manifest.json", "version 1"}, {"vesk-sync", "x"}}),
       "manifest.json"},
      {"a manifest without platform",
       tar_of({{"manifest.json", R"({"version":"0.12.0"})"}, {"vesk-sync", "x"}}),
       "missing field `platform`"},
      {"a manifest past 64 KiB, valid JSON all the same",
       tar_of({{"manifest.json", std::string(kManifest) + std::string(64 * 1024, ' ')}, {"vesk-sync", "x"}}),
       "too large"},
      {"not a tar archive", "PK\x03\x04 this is a zip", "isn't a tar archive"},
      {"an empty package", "", "tar archive"},
  };
  for (const auto& b : bad) {
    auto r = read_package(b.bytes);
    ASSERT_FALSE(r) << b.what;
    EXPECT_THAT(r.error().display(), HasSubstr(b.error_part)) << b.what;
  }
}

TEST(UpdatePackage, InstallReplacesTheExecutableAtomically) {
  ScratchDir dir;
  const auto target = dir.write("app/vesk-sync", "old program");
  ::chmod(target.c_str(), 0700);
  ASSERT_TRUE(install_executable("new program", target));
  EXPECT_EQ(read_file(target), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The old file had 0700, so this shows that the mode is set by the install and not taken over
  // from the replaced file. The mask also covers the set-user-ID, set-group-ID and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path("app")))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"vesk-sync"}) << "no temporary file is left behind";
}

// A program whose file was replaced shows as "{path} (deleted)" in /proc; the restart must
// still find it at its path.
TEST(UpdatePackage, TheReplacedRunningProgramIsFoundAtItsPath) {
  ScratchDir dir;
  const auto copy = dir.path("sleeper");
  std::filesystem::copy_file("/bin/sleep", copy);
  pid_t pid = 0;
  // posix_spawn wants pointers to writable characters, so the arguments live in named strings that
  // outlast the call.
  std::string arg0 = copy.native(), arg1 = "30";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv, environ), 0);
  const auto link = "/proc/" + std::to_string(pid) + "/exe";
  ASSERT_TRUE(install_executable("#!/bin/sh\n", copy));
  std::error_code ec;
  // Confirms that the link really carries the suffix; without it the lookup below would pass
  // without having met the case under test.
  EXPECT_THAT(std::filesystem::read_symlink(link, ec).native(), HasSubstr("(deleted)"));
  // The lookup has to come before the kill, because the link can't be read once the process is
  // gone. The result is asserted only after the wait, so a failure doesn't leave the sleeper
  // running.
  auto found = executable_behind(link);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, copy);
}

TEST(UpdatePackage, AFolderWeCantWriteIsTheInstallsError) {
  ScratchDir dir;
  const auto target = dir.write("app/vesk-sync", "old program");
  ::chmod(dir.path("app").c_str(), 0555);
  // Mode 0555 doesn't stop a process that may override file permissions, as root normally can, so
  // this has to stay in scope during the install.
  vesk::test::WithoutFileOverride as_a_user;
  auto r = install_executable("new program", target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_errno(), EACCES);
  EXPECT_THAT(r.error().display(), HasSubstr("can't write the new version into"));
  EXPECT_EQ(read_file(target), "old program");
}

TEST(UpdatePackage, RestartExecutesThePathWithTheArguments) {
  std::string path;
  std::vector<std::string> argv;
  // The third argument stands in for the exec call, so the test process survives and can look at
  // what would have run. Its 0 counts as success.
  auto ok = restart("/opt/vesk/vesk-sync", {"vesk-sync", "--background"},
                    [&](const std::string& p, const std::vector<std::string>& a) {
                      path = p;
                      argv = a;
                      return 0;
                    });
  EXPECT_TRUE(ok);
  EXPECT_EQ(path, "/opt/vesk/vesk-sync");
  EXPECT_EQ(argv, (std::vector<std::string>{"vesk-sync", "--background"}));

  auto failed = restart("/nonexistent/vesk-sync", {"vesk-sync"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().io_errno(), ENOENT);

  // Both lookups describe the test binary itself. The first argument may carry a folder, depending
  // on how the test was started, so only part of it is compared.
  auto args = process_arguments();
  ASSERT_TRUE(args);
  ASSERT_FALSE(args->empty());
  EXPECT_THAT(args->front(), HasSubstr("app_update_tests"));
  auto exe = running_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "app_update_tests");
}

// The committed packages, offered by the fake server with a minisign signature made now.
class UpdateRoad : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one starts with its own server, keys
  // and a target that still says "old".
  UpdateRoad() {
    server.add_account("ann", "secret");
    token = server.issue_token("ann");
    target = dir.write("vesk-sync", "#!/bin/sh\necho old\n");
    ::chmod(target.c_str(), 0755);
  }

  // The offered version and the package's version are separate so that they can disagree. Leaving
  // `pq` out picks the signature that belongs to the package, while a JSON null counts as given
  // and is sent as null.
  void offer(const std::string& offered_version, const std::string& package_version,
             std::optional<nlohmann::json> pq = std::nullopt) {
    const std::string bytes = vesk::testing::test_package(package_version);
    server.updates().put_package("p.tar", bytes);
    // The minisign signature is made over the very bytes being served, so it matches in each offer
    // made here and a refusal has to come from another check.
    nlohmann::json d = {
        {"version", offered_version},
        {"url", server.url() + "/packages/p.tar"},
        {"signature", keys.sign(bytes)},
        {"pqSignature", pq ? *pq : nlohmann::json(vesk::testing::test_pq_signature(package_version))}};
    server.updates().offer(d.dump());
  }

  // Check, download and the checks between the two signatures, as the installation runs them.
  Result<Package> downloaded(Update* out = nullptr) {
    Options options;
    // Points the updater at the scratch file; the install has to land there and not on the running
    // test binary.
    options.executable = target;
    VESK_ASSIGN(auto updater,
                Updater::create(server.url(), token, Settings{keys.public_key(), true, true}, options));
    VESK_ASSIGN(auto update, updater.check());
    if (!update) return fail(Error::other("no update"));
    // Assigns to the fixture's member, not to a new local, because install() needs the same bytes
    // after this function has returned.
    VESK_ASSIGN(bytes, with_context(update->download({}, {}), "downloading the update"));
    // Copied out before the verification, so the caller holds the update even when the package is
    // then refused. An earlier failure leaves `out` untouched.
    if (out != nullptr) *out = *update;
    return verify_download(*update, bytes, vesk::testing::test_pq_key());
  }

  // Members are built in this order and destroyed in reverse, so this one is in place before the
  // server starts and outlasts it.
  vesk::testing::NoProxyEnv no_proxy;
  fake::FakeServer server;
  std::string token;
  vesk::testing::MinisignKeys keys;
  ScratchDir dir;
  std::filesystem::path target;
  std::string bytes;
};

TEST_F(UpdateRoad, InstallsAndRestartsTheStandIn) {
  offer("0.12.0", "0.12.0");
  Update update;
  auto pkg = downloaded(&update);
  ASSERT_TRUE(pkg) << pkg.error().display();
  // The install takes the raw archive, not the Package read from it; the executable it writes is
  // compared with the one that the verification returned.
  auto installed = update.install(bytes);
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(*installed, target);
  EXPECT_EQ(read_file(target), pkg->executable);
  EXPECT_THAT(read_file(target), HasSubstr("Vesk Sync 0.12.0 stand-in"));

  // The path goes in first and the arguments after it, so a single comparison covers both and also
  // shows that the call was made once.
  std::vector<std::string> started;
  auto r = restart(*installed, {"vesk-sync", "--background"},
                   [&](const std::string& p, const std::vector<std::string>& a) {
                     started.push_back(p);
                     started.insert(started.end(), a.begin(), a.end());
                     return 0;
                   });
  EXPECT_TRUE(r);
  EXPECT_EQ(started, (std::vector<std::string>{target.native(), "vesk-sync", "--background"}));
}

// Both signatures of the 0.11.3 package are genuine, so only comparing its manifest with the
// offered version can tell that it is the wrong one.
TEST_F(UpdateRoad, AnOlderSignedPackageOfferedAsNewIsRefused) {
  offer("0.12.0", "0.11.3");
  auto pkg = downloaded();
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error().display(),
            "checking the update: the update package holds version 0.11.3, not the offered 0.12.0");
  EXPECT_THAT(read_file(target), HasSubstr("old"));
}

// Signed with the test keys, so only the archive's own check stands between the lie and memory.
TEST_F(UpdateRoad, ASignedPackageWhoseHeaderLiesIsRefused) {
  // The second text only selects the committed file vesk-sync-0.12.0-lying.tar; it isn't a version
  // that the manifest is expected to hold.
  offer("0.12.0", "0.12.0-lying");
  auto pkg = downloaded();
  ASSERT_FALSE(pkg);
  EXPECT_THAT(pkg.error().display(), HasSubstr("\"vesk-sync\" claims 8589934592 bytes, more than the whole package holds"));
  EXPECT_THAT(read_file(target), HasSubstr("old"));
}

TEST_F(UpdateRoad, ThePostQuantumSignatureIsRequiredAndChecked) {
  // A null, a number and an object are refused with the same text as an absent field, so a value
  // of the wrong type doesn't turn into a parse error.
  for (const nlohmann::json& pq : {nlohmann::json(nullptr), nlohmann::json(5), nlohmann::json::object()}) {
    offer("0.12.0", "0.12.0", pq);
    auto pkg = downloaded();
    ASSERT_FALSE(pkg) << pq.dump();
    EXPECT_EQ(pkg.error().display(), "Vesk offered an update without its post-quantum signature");
  }
  // The other package's signature.
  offer("0.12.0", "0.12.0", vesk::testing::test_pq_signature("0.11.3"));
  // This signature is well formed and valid for the 0.11.3 package, so the refusal comes from the
  // bytes it is checked against.
  auto pkg = downloaded();
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error().display(),
            "checking the update: the download isn't signed with Vesk's post-quantum update key");
  // Missing altogether.
  server.updates().offer(nlohmann::json{{"version", "0.12.0"},
                                        {"url", server.url() + "/packages/p.tar"},
                                        {"signature", keys.sign(vesk::testing::test_package("0.12.0"))}}
                             .dump());
  // The package itself isn't put on the server again: the address still names the p.tar that the
  // earlier offers stored.
  auto missing = downloaded();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Vesk offered an update without its post-quantum signature");
}

// Damaged packages and version texts: each reads or is refused with a text, and nothing read is
// larger than the package.
TEST(HostileUpdateInput, PackagesAndVersionsReadOrRefuse) {
  // The seeds differ in entry order and manifest shape, object against array. The 700-byte
  // executable fills one 512-byte block and part of a second, so its data is padded.
  const std::vector<std::string> packages = {
      tar_of({{"manifest.json", kManifest}, {"vesk-sync", "#!/bin/sh\nexit 0\n"}}),
      tar_of(
          {{"vesk-sync", std::string(700, 'x')}, {"manifest.json", R"(["1.0.0-rc.1+b.5","linux-x86_64"])"}}),
  };
  test::for_each_case(
      "update package", 11, 1500, packages,
      [](const std::string& bytes) {
        auto pkg = read_package(bytes);
        if (!pkg) {
          EXPECT_FALSE(pkg.error().display().empty());
          return;
        }
        EXPECT_LE(pkg->executable.size(), bytes.size());
        // A package may be read although its version text doesn't parse, so the comparison runs
        // only when it does.
        if (auto v = parse_version(pkg->version)) {
          EXPECT_EQ(compare(*v, *v), std::strong_ordering::equal);
        }
      },
      /*cuts=*/false);

  const std::vector<std::string> versions = {"0.12.0", "1.2.3-rc.1+build.5", "10.20.30-alpha.beta.7"};
  test::for_each_case("version", 12, 4000, versions, [&](const std::string& text) {
    auto v = parse_version(text);
    // Refusing an altered text is a valid outcome; only what parses has to obey the ordering
    // rules.
    if (!v) return;
    EXPECT_EQ(compare(*v, *v), std::strong_ordering::equal);
    for (const auto& other : versions) {
      auto w = parse_version(other);
      ASSERT_TRUE(w);
      // Swapping the operands has to reverse the result. With 0.12.0 against 1.2.3 the left side
      // is less; the swapped comparison is greater, and 0 <=> greater gives less again.
      EXPECT_EQ(compare(*v, *w), 0 <=> compare(*w, *v)) << other;
    }
  });
}

}  // namespace
}  // namespace vesk::update
