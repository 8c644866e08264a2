// The built-in update keys have the forms the program relies on, and each parses as its kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base64.hpp"
#include "update/keys.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"
#include "update_support.hpp"
#include "vesk_update_pq.hpp"

namespace vesk::update {
namespace {

TEST(UpdateKeys, PostQuantumKeyIsAnMlDsa65Spki) {
  ASSERT_EQ(kPqUpdateKey.size(), 2633U);
  EXPECT_EQ(kPqUpdateKey.back(), '\n');
  auto der = vesk_update_pq::base64::decode(kPqUpdateKey.substr(0, 2632));
  ASSERT_TRUE(der);
  ASSERT_EQ(der->size(), 1974U);
  // id-ml-dsa-65: 2.16.840.1.101.3.4.3.18
  const std::vector<std::uint8_t> oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};
  EXPECT_TRUE(std::equal(oid.begin(), oid.end(), der->begin() + 6));
  // It parses: a signature of the right size that isn't its own gets the signing error, not a
  // key error, with or without the trailing line feed.
  const std::string sig = vesk_update_pq::base64::encode(std::vector<std::uint8_t>(3309, 7).data(), 3309);
  for (std::string_view key : {kPqUpdateKey, kPqUpdateKey.substr(0, 2632)}) {
    auto r = vesk_update_pq::verify_with(std::string_view("package"), sig, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), vesk_update_pq::Error::Kind::NotSigned);
  }
}

TEST(UpdateKeys, MinisignKeyIsATwoLinePublicKeyFile) {
  ASSERT_EQ(kMinisignUpdateKey.size(), 152U);
  auto file = vesk_update_pq::base64::decode(kMinisignUpdateKey);
  ASSERT_TRUE(file);
  const std::string text(file->begin(), file->end());
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(built_in_settings().public_key, kMinisignUpdateKey);
  EXPECT_TRUE(built_in_settings().insecure_transport);
  EXPECT_TRUE(built_in_settings().signed_version_required);
  // The key reads: a signature file that isn't one is the signature's fault.
  auto r = minisign_verify("package", "aGVsbG8K", kMinisignUpdateKey);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), ::testing::HasSubstr("isn't a minisign signature"));
}

#ifdef VESK_TEST_UPDATE_KEYS
// A test build carries the test key pairs' public halves, and their secrets kept beside the
// packages sign what those keys accept: the tests can sign a package the program installs.
TEST(UpdateKeys, ATestBuildCarriesTheTestKeys) {
  using namespace vesk::testing;
  EXPECT_EQ(kPqUpdateKey, test_pq_key());
  EXPECT_EQ(kMinisignUpdateKey, b64(read_file(package_dir() / "test-minisign.pub")));
  vesk::test::ScratchDir dir;
  const std::string package = test_package("0.11.5");
  const auto file = dir.write("vesk-sync.tar", package);
  ASSERT_TRUE(run_quietly("minisign -S -s " + (package_dir() / "test-minisign.key").native() + " -m " +
                          file.native() + " -x " + dir.path("vesk-sync.tar.minisig").native()));
  auto signed_ok = minisign_verify(package, b64(read_file(dir.path("vesk-sync.tar.minisig"))), kMinisignUpdateKey);
  EXPECT_TRUE(signed_ok) << signed_ok.error().display();
  auto pq_ok = vesk_update_pq::verify_with(std::string_view(package), test_pq_signature("0.11.5"), kPqUpdateKey);
  EXPECT_TRUE(pq_ok) << pq_ok.error().message();
}
#endif

}  // namespace
}  // namespace vesk::update
