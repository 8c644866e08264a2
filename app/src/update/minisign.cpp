/*
 * Verifies a package against a minisign signature and public key with libsodium. minisign_verify
 * reads the key, then the signature, compares their key ids, and checks first the package and then
 * the trusted comment; the first failure ends it with its own error. Both inputs are base64 of a
 * whole minisign file whose data lines are base64 again, so the two readers decode twice.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base64.hpp"
#include "util/trim.hpp"

namespace vesk::update {

namespace {

constexpr std::size_t kKeyIdBytes = 8;

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
  // True when the signature covers the package's BLAKE2b hash instead of its bytes.
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> id;
  std::array<unsigned char, crypto_sign_BYTES> sig;
  std::string trusted_comment;
  // Covers the bytes of sig followed by the trusted comment.
  std::array<unsigned char, crypto_sign_BYTES> global_sig;
};

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  return vesk_update_pq::base64::decode(text::trim_white_space(text));
}

// The file's lines without their line ends ("\n" or "\r\n"); a last empty line is dropped.
std::vector<std::string> lines(const std::vector<std::uint8_t>& file) {
  std::vector<std::string> out;
  std::string cur;
  for (auto b : file) {
    if (b == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      out.push_back(std::move(cur));
      // A moved-from string's content is unspecified, so it is emptied before the next line.
      cur.clear();
    } else {
      cur += static_cast<char>(b);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The bytes 01 to 08 give "0807060504030201".
std::string key_id_text(const std::array<unsigned char, kKeyIdBytes>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Shown as minisign shows it: the id's little-endian number in hexadecimal.
  for (std::size_t i = kKeyIdBytes; i-- > 0;) {
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0xF];
  }
  return out;
}

Result<PublicKey> read_public_key(std::string_view text) {
  const auto file = decode(text);
  if (!file) return fail(Error::other("the update public key isn't base64"));
  const auto ls = lines(*file);
  if (ls.size() != 2 || !ls[0].starts_with("untrusted comment:"))
    return fail(Error::other("the update public key isn't a minisign public key"));
  const auto raw = vesk_update_pq::base64::decode(ls[1]);
  // Two algorithm letters, 8 id bytes and 32 key bytes make 42. The size is tested first, so the
  // indexing here and the copies below stay in range.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' ||
      (*raw)[1] != 'd')
    return fail(Error::other("the update public key isn't a minisign Ed25519 public key"));
  PublicKey pk;
  std::memcpy(pk.id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(pk.key.data(), raw->data() + 2 + kKeyIdBytes, pk.key.size());
  return pk;
}

Result<Signature> read_signature(std::string_view text) {
  const auto file = decode(text);
  if (!file) return fail(Error::other("the update signature isn't base64"));
  const auto ls = lines(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  const auto bad = [] { return fail(Error::other("the update signature isn't a minisign signature")); };
  if (ls.size() != 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with(kTrusted))
    return bad();
  const auto raw = vesk_update_pq::base64::decode(ls[1]);
  const auto global = vesk_update_pq::base64::decode(ls[3]);
  // Here the sizes are 2 + 8 + 64 = 74 bytes, and 64 for the global signature.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES)
    return bad();
  Signature s;
  // The letters differ only in case: "Ed" signs the package itself, "ED" its hash.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    s.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    s.prehashed = true;
  } else {
    return fail(Error::other("the update signature uses an unknown algorithm"));
  }
  std::memcpy(s.id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(s.sig.data(), raw->data() + 2 + kKeyIdBytes, s.sig.size());
  // The prefix is left off because the global signature covers only the text after it.
  s.trusted_comment = ls[2].substr(kTrusted.size());
  std::memcpy(s.global_sig.data(), global->data(), s.global_sig.size());
  return s;
}

}  // namespace

Result<void> minisign_verify(std::string_view package, std::string_view signature,
                             std::string_view public_key) {
  // Repeated calls are fine: libsodium returns 1 once it is initialised, and only a negative
  // result is a failure.
  if (sodium_init() < 0) return fail(Error::other("libsodium can't start"));
  VESK_ASSIGN(const PublicKey pk, read_public_key(public_key));
  VESK_ASSIGN(const Signature sig, read_signature(signature));
  // Equal ids prove nothing about the package; this test only gives a wrong key a clearer error
  // than a failed signature.
  if (sig.id != pk.id)
    return fail(Error::other("the package was signed with key " + key_id_text(sig.id) +
                             ", not with the update key " + key_id_text(pk.id)));

  const auto* bytes = reinterpret_cast<const unsigned char*>(package.data());
  int rc = 0;
  if (sig.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // The full 64-byte, unkeyed hash is what minisign signs; another length would give a different
    // digest and fail.
    crypto_generichash(digest.data(), digest.size(), bytes, package.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.sig.data(), digest.data(), digest.size(), pk.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.sig.data(), bytes, package.size(), pk.key.data());
  }
  if (rc != 0) return fail(Error::other("the package doesn't match its minisign signature"));

  // Signature bytes first, then the comment, in the order they were signed. This ties the comment
  // to this signature: one taken from another signature fails.
  std::vector<unsigned char> global(sig.sig.begin(), sig.sig.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_sig.data(), global.data(), global.size(), pk.key.data()) != 0)
    return fail(Error::other("the signature's trusted comment doesn't match its global signature"));
  return {};
}

}  // namespace vesk::update
