// The settings page, embedded: every file of the built page brotli-compressed in a table keyed by
// path, served to the window under our own scheme. Fixed when the application is built.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vesk::pages {

inline constexpr std::string_view kScheme = "vesk";
inline constexpr std::string_view kOrigin = "vesk://app";
inline constexpr std::string_view kIndexUri = "vesk://app/index.html";

// The policy every HTML answer carries, before the page's own hash sources are added.
inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:";

struct PageFile {
  std::string_view path;  // "/index.html", "/assets/index-1a2b3c.js"
  std::string_view mime;
  std::span<const unsigned char> brotli;
  std::size_t size;  // after decompression
};

// A generated table, and the hash sources ('sha256-...') of its scripts.
struct PageSet {
  std::span<const PageFile> files;
  std::span<const std::string_view> script_hashes;
};

// The page built with the application: the settings page, or the placeholder until it exists.
const PageSet& embedded();

// Exact-match lookup.
const PageFile* find(const PageSet& set, std::string_view path);

// The file that answers a request path: percent-decoded, a leading "/" dropped, "" meaning
// "index.html"; a path the table lacks is answered with "/index.html".
const PageFile& resolve(const PageSet& set, std::string_view request_path);

// The file's bytes, decompressed whole.
Result<std::string> decompress(const PageFile& file);

// The Content-Security-Policy of an HTML answer: the base policy with 'self' and the script hash
// sources added to script-src (made when missing).
std::string content_security_policy(const PageSet& set);

}  // namespace vesk::pages
