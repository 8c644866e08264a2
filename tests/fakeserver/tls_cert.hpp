// A throwaway self-signed certificate for 127.0.0.1, for serving HTTPS in tests.
#pragma once

#include <filesystem>

namespace vesk::fake {

struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Writes a fresh P-256 key and a self-signed certificate (valid for a day) as PEM files in dir.
TlsFiles write_self_signed(const std::filesystem::path& dir);

}  // namespace vesk::fake
