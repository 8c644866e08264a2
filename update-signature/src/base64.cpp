/*
 * Converts between bytes and base64 text through one alphabet, whose reverse table is built at
 * compile time. decode accepts just the texts that encode can produce.
 */
#include "base64.hpp"

#include <array>

namespace vesk_update_pq::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  // -1 marks bytes outside the alphabet, "=" among them.
  v.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr auto kValues = make_values();

}  // namespace

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // "TQ==" has a pad of 2 and "TWE=" of 1; a third "=" stays among the characters and is refused
  // by the table.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t chars = text.size() - pad;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < chars; ++i) {
    const std::int8_t v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // also an "=" before the end
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Fewer than 8 bits carry over between rounds. For "TWE=", 19 and 22 give 1238: byte 77 goes
    // out and 6 stays; adding 4 gives 388: byte 97 and nothing left.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1U << bits) - 1;
    }
  }
  // What is left are the last character's unused bits: 2 after one "=", 4 after two.
  if (acc != 0) return std::nullopt;
  return out;
}

std::string encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    // Absent bytes count as zero, which leaves the unused bits zero as decode demands.
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) |
                            (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                            (i + 2 < size ? std::uint32_t{data[i + 2]} : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace vesk_update_pq::base64
