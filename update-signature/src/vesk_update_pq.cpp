#include "vesk_update_pq.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base64.hpp"
#include "mldsa65.hpp"
#include "util/trim.hpp"

namespace vesk_update_pq {

namespace {

// The DER head of an id-ml-dsa-65 SubjectPublicKeyInfo (OID 2.16.840.1.101.3.4.3.18, no
// parameters) around a 1952-byte key: 1974 bytes in all.
constexpr std::array<std::uint8_t, 22> kSpkiHead = {0x30, 0x82, 0x07, 0xB2, 0x30, 0x0B, 0x06, 0x09,
                                                    0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03,
                                                    0x12, 0x03, 0x82, 0x07, 0xA1, 0x00};

// The raw ML-DSA-65 key inside the decoded key text, or none for anything else (other parameter
// sets, other algorithms, trailing bytes).
std::optional<std::span<const std::uint8_t>> raw_key(const std::vector<std::uint8_t>& der) {
  const std::span<const std::uint8_t> bytes(der);
  if (bytes.size() == mldsa::kPublicKeyBytes) return bytes;
  if (bytes.size() == kSpkiHead.size() + mldsa::kPublicKeyBytes &&
      std::equal(kSpkiHead.begin(), kSpkiHead.end(), bytes.begin()))
    return bytes.subspan(kSpkiHead.size());
  return std::nullopt;
}

// White space trimmed off both ends. Keys and signatures are ASCII with at most ASCII white space
// around them, which needs no decoding; anything else goes through the Unicode trimming.
std::string_view trimmed(std::string_view s) {
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const auto ascii_text = [](char c) { return c > ' ' && c < '\x7f'; };
  std::size_t begin = 0, end = s.size();
  while (begin < end && ascii_space(s[begin])) ++begin;
  while (end > begin && ascii_space(s[end - 1])) --end;
  if (begin == end || (ascii_text(s[begin]) && ascii_text(s[end - 1]))) return s.substr(begin, end - begin);
  return vesk::text::trim_white_space(s);
}

}  // namespace

std::string_view Error::message() const {
  switch (kind_) {
    case Kind::KeyNotBase64:
      return "the post-quantum public key isn't base64";
    case Kind::SignatureNotBase64:
      return "the post-quantum signature isn't base64";
    case Kind::NotSigned:
      break;
  }
  return "the download isn't signed with Vesk's post-quantum update key";
}

std::string Error::debug() const {
  std::string out = "Error(\"";
  for (char c : message()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

std::expected<void, Error> verify_with(std::span<const std::uint8_t> message, std::string_view signature,
                                       std::string_view public_key) {
  const auto key = base64::decode(trimmed(public_key));
  if (!key) return std::unexpected(Error(Error::Kind::KeyNotBase64));
  const auto sig = base64::decode(trimmed(signature));
  if (!sig) return std::unexpected(Error(Error::Kind::SignatureNotBase64));
  const auto raw = raw_key(*key);
  if (!raw || !mldsa::verify(*raw, message, *sig)) return std::unexpected(Error(Error::Kind::NotSigned));
  return {};
}

}  // namespace vesk_update_pq
