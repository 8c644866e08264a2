// Helpers of the updater's tests: files, base64, a minisign key pair made with Debian's minisign
// tool for the test, and the committed signed packages.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base64.hpp"
#include "support/scratch_dir.hpp"

namespace vesk::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string b64(std::string_view s) {
  return vesk_update_pq::base64::encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Runs a shell command quietly; false when it fails.
inline bool run_quietly(const std::string& command) {
  return std::system((command + " </dev/null >/dev/null 2>&1").c_str()) == 0;
}

// A minisign key pair of the test's own, and signatures made with it by the minisign tool.
class MinisignKeys {
 public:
  MinisignKeys() {
    if (!run_quietly("minisign -G -W -p " + dir_.path("k.pub").native() + " -s " +
                     dir_.path("k.key").native()))
      ADD_FAILURE() << "minisign can't make a key pair";
  }
  // The configuration's form: base64 of the whole public-key file.
  std::string public_key() const { return b64(read_file(dir_.path("k.pub"))); }
  // The release description's form: base64 of the whole signature file.
  std::string sign(std::string_view bytes) const {
    dir_.write("package", bytes);
    if (!run_quietly("minisign -S -s " + dir_.path("k.key").native() + " -m " +
                     dir_.path("package").native() + " -x " + dir_.path("package.sig").native() +
                     " -t 'test package'"))
      ADD_FAILURE() << "minisign can't sign";
    return b64(read_file(dir_.path("package.sig")));
  }

 private:
  vesk::test::ScratchDir dir_;
};

// The packages made by update-signature/tools/make-test-packages.sh and their ML-DSA signatures.
inline std::filesystem::path package_dir() {
  return VESK_UPDATE_PACKAGES;
}
inline std::string test_package(std::string_view version) {
  return read_file(package_dir() / ("vesk-sync-" + std::string(version) + ".tar"));
}
inline std::string test_pq_signature(std::string_view version) {
  return read_file(package_dir() / ("vesk-sync-" + std::string(version) + ".tar.pqsig"));
}
inline std::string test_pq_key() {
  return read_file(package_dir() / "test-mldsa65.pub");
}

}  // namespace vesk::testing
