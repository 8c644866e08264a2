/*
 * Turns a request path into the bytes of an embedded file and builds the policy text for HTML
 * answers. resolve decodes the path and looks it up through find, and the entry it returns is what
 * decompress takes. No state is kept between calls; the entries handed out point into the caller's
 * table.
 */
#include "page_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <vector>

namespace vesk::pages {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A % without two hex digits after it is kept as it stands: "%2Fa" gives "/a", while "50%" and
// "%zz" pass unchanged. Decoding is a single pass, so "%252F" gives "%2F".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

const PageFile* find(const PageSet& set, std::string_view path) {
  for (const auto& f : set.files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

const PageFile& resolve(const PageSet& set, std::string_view request_path) {
  std::string path = percent_decode(request_path);
  std::string_view p = path;
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.empty()) p = "index.html";
  std::string key = "/" + std::string(p);
  if (const PageFile* f = find(set, key)) return *f;
  // The set must hold "/index.html": this result is dereferenced as it is.
  return *find(set, "/index.html");
}

Result<std::string> decompress(const PageFile& file) {
  std::string out(file.size, '\0');
  // Goes in as the room in out and comes back as the bytes written, so a stream shorter than
  // file.size fails the comparison below.
  std::size_t n = out.size();
  auto r = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &n, reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || n != file.size) {
    return fail(Error::other("the embedded file " + std::string(file.path) + " doesn't decompress"));
  }
  return out;
}

std::string content_security_policy(const PageSet& set) {
  // The policy as directives: name, then its sources.
  std::vector<std::vector<std::string>> directives;
  std::string_view rest = kBasePolicy;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view d = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    std::vector<std::string> words;
    while (!d.empty()) {
      auto start = d.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      d.remove_prefix(start);
      auto end = d.find(' ');
      words.emplace_back(d.substr(0, end));
      d = end == std::string_view::npos ? std::string_view() : d.substr(end);
    }
    if (!words.empty()) directives.push_back(std::move(words));
  }
  // Once script-src exists, browsers stop applying default-src to scripts, so 'self' must be
  // repeated for the page's own script files to load. kBasePolicy with one hash ends in
  // "connect-src ipc:; script-src 'self' 'sha256-...'".
  if (!set.script_hashes.empty()) {
    auto it = std::ranges::find_if(directives, [](const auto& d) { return d.front() == "script-src"; });
    if (it == directives.end()) {
      directives.push_back({"script-src"});
      // push_back may have moved the elements, so the iterator is taken anew.
      it = directives.end() - 1;
    }
    if (std::ranges::find(*it, "'self'") == it->end()) it->push_back("'self'");
    for (auto h : set.script_hashes) it->emplace_back(h);
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (i > 0) out += ' ';
      out += d[i];
    }
  }
  return out;
}

}  // namespace vesk::pages
