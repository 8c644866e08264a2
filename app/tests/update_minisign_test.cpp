// The minisign check against signatures made by Debian's minisign tool during the test: both
// signature kinds, and each part of a signature file tampered with on its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base64.hpp"
#include "support/mutate.hpp"
#include "support/scratch_dir.hpp"
#include "update/minisign.hpp"

namespace {

using vesk::test::ScratchDir;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string b64(std::string_view s) {
  return vesk_update_pq::base64::encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void run(const std::string& command) {
  const int rc = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

// Two key pairs and one package, signed both ways with the first key and once with the second.
class MinisignCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    package = std::string("vesk-sync package \x00\x01\x02 bytes\n", 28) + std::string(5000, 'x');
    dir.write("package.tar", package);
    for (const char* k : {"a", "b"}) {
      run("minisign -G -W -p " + p(std::string(k) + ".pub") + " -s " + p(std::string(k) + ".key"));
    }
    run("minisign -S -s " + p("a.key") + " -m " + p("package.tar") + " -x " + p("a.sig") +
        " -t 'release 0.12.0'");
    run("minisign -S -l -s " + p("a.key") + " -m " + p("package.tar") + " -x " + p("a-legacy.sig") +
        " -t 'release 0.12.0'");
    run("minisign -S -s " + p("b.key") + " -m " + p("package.tar") + " -x " + p("b.sig") +
        " -t 'release 0.12.0'");
  }

  std::string p(const std::string& name) const { return dir.path(name).native(); }
  std::string file(const std::string& name) const { return read_file(dir.path(name)); }

  // The signature file with line `n` (from 0) passed through `change`.
  std::string edited(const std::string& name, std::size_t n,
                     const std::function<std::string(std::string)>& change) const {
    std::stringstream in(file(name));
    std::string out, line;
    for (std::size_t i = 0; std::getline(in, line); ++i) out += (i == n ? change(line) : line) + "\n";
    return out;
  }

  ScratchDir dir;
  std::string package;
};

TEST_F(MinisignCheck, AcceptsPrehashedAndLegacySignatures) {
  ASSERT_EQ(b64(file("a.pub")).size(), 152U);
  EXPECT_TRUE(vesk::update::minisign_verify(package, b64(file("a.sig")), b64(file("a.pub"))));
  EXPECT_TRUE(vesk::update::minisign_verify(package, b64(file("a-legacy.sig")), b64(file("a.pub"))));
  // The two kinds really differ: "ED" prehashed, "Ed" legacy.
  EXPECT_NE(file("a.sig").find("\nRU"), std::string::npos);
  EXPECT_NE(file("a-legacy.sig").find("\nRW"), std::string::npos);
}

TEST_F(MinisignCheck, RefusesWhatWasTamperedWith) {
  // Another key's signature carrying the trusted key's id.
  const std::string a_sig = file("a.sig");
  const auto a_line = vesk_update_pq::base64::decode(a_sig.substr(a_sig.find('\n') + 1, 100)).value();
  const std::vector<std::uint8_t> id_of_a(a_line.begin() + 2, a_line.begin() + 10);
  auto b_as_a = [&](std::string line) {
    auto raw = vesk_update_pq::base64::decode(line).value();
    std::copy(id_of_a.begin(), id_of_a.end(), raw.begin() + 2);
    return vesk_update_pq::base64::encode(raw.data(), raw.size());
  };
  // A character in the middle: the last ones may carry unused bits only.
  auto flip_middle = [](std::string line) {
    line.replace(20, 1, line.substr(20, 1) == "A" ? "B" : "A");
    return line;
  };
  // The key's algorithm bytes ("Ed") changed, its id and key bytes kept.
  auto other_algorithm = [](std::string line) {
    auto raw = vesk_update_pq::base64::decode(line).value();
    raw[1] = 'x';
    return vesk_update_pq::base64::encode(raw.data(), raw.size());
  };
  auto other_comment = [](std::string) { return std::string("trusted comment: release 9.9.9"); };

  struct Row {
    const char* what;
    std::string package;
    std::string signature;
    std::string key;
    const char* error_part;
  };
  const std::vector<Row> rows = {
      {"content changed", package + "!", file("a.sig"), file("a.pub"),
       "doesn't match its minisign signature"},
      {"legacy, content changed", "X" + package.substr(1), file("a-legacy.sig"), file("a.pub"),
       "doesn't match its minisign signature"},
      {"trusted comment changed", package, edited("a.sig", 2, other_comment), file("a.pub"),
       "trusted comment"},
      {"global signature changed", package, edited("a.sig", 3, flip_middle), file("a.pub"),
       "trusted comment"},
      {"signature changed", package, edited("a.sig", 1, flip_middle), file("a.pub"),
       "doesn't match its minisign signature"},
      {"another key", package, file("b.sig"), file("a.pub"), "not with the update key"},
      {"another key's signature under the trusted id", package, edited("b.sig", 1, b_as_a), file("a.pub"),
       "doesn't match its minisign signature"},
      {"not a signature file", package, "hello\n", file("a.pub"), "isn't a minisign signature"},
      {"a public key for a signature", package, file("a.pub"), file("a.pub"), "isn't a minisign signature"},
      {"a key of another algorithm", package, file("a.sig"), edited("a.pub", 1, other_algorithm),
       "isn't a minisign Ed25519 public key"},
  };
  for (const auto& row : rows) {
    auto r = vesk::update::minisign_verify(row.package, b64(row.signature), b64(row.key));
    ASSERT_FALSE(r) << row.what;
    EXPECT_NE(r.error().display().find(row.error_part), std::string::npos)
        << row.what << ": " << r.error().display();
  }
  auto not_b64 = vesk::update::minisign_verify(package, "%%%", b64(file("a.pub")));
  ASSERT_FALSE(not_b64);
  EXPECT_EQ(not_b64.error().display(), "the update signature isn't base64");
}

// Damaged signature and key files, before and after their base64: each is read or refused with a
// text (the untrusted comment isn't signed, so some damage still verifies).
TEST_F(MinisignCheck, DamagedSignaturesAndKeysAreRefused) {
  const std::vector<std::string> signatures = {file("a.sig"), file("a-legacy.sig")};
  const std::string key = file("a.pub");
  vesk::test::for_each_case(
      "minisign signature", 13, 1500, signatures,
      [&](const std::string& sig) {
        for (const auto& text : {b64(sig), sig}) {
          auto r = vesk::update::minisign_verify(package, text, b64(key));
          if (!r) {
            EXPECT_FALSE(r.error().display().empty());
          }
        }
      },
      /*cuts=*/false);
  vesk::test::for_each_case(
      "minisign key", 14, 800, {key},
      [&](const std::string& k) {
        auto r = vesk::update::minisign_verify(package, b64(signatures[0]), b64(k));
        if (!r) {
          EXPECT_FALSE(r.error().display().empty());
        }
      },
      /*cuts=*/true);
}

}  // namespace
