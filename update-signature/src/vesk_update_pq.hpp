// The post-quantum check of update packages: an ML-DSA-65 signature (pure form, empty context)
// over the whole package, made with the publisher's update key. One operation, three errors.
// Pure: no shared state, no logging, no input or output; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vesk_update_pq {

class Error {
 public:
  enum class Kind { KeyNotBase64, SignatureNotBase64, NotSigned };

  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  // The display form: the message alone.
  std::string_view message() const;
  // The debug form: Error("message"), the message quoted and escaped.
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
};

// Checks the signature (standard base64) of the message against the public key (standard base64
// of an id-ml-dsa-65 SubjectPublicKeyInfo, or of the bare 1952-byte key). White space around
// either text is ignored; anything else that isn't strict base64 is an error of that text, the
// key's first. Every other failure is Kind::NotSigned.
std::expected<void, Error> verify_with(std::span<const std::uint8_t> message, std::string_view signature,
                                       std::string_view public_key);

inline std::expected<void, Error> verify_with(std::string_view message, std::string_view signature,
                                              std::string_view public_key) {
  return verify_with(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                     signature, public_key);
}

}  // namespace vesk_update_pq
