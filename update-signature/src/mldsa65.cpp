/*
 * Checks an ML-DSA-65 signature by recomputing its challenge hash. verify unpacks the key and
 * signature, bounds z, hashes the key and message into mu, and expands the challenge polynomial.
 * Row by row it then computes A*z - c*t1*2^13 in the NTT domain, transforms back, applies the
 * hints and packs the high bits. The hash of mu and those bits must equal the signature's c_tilde.
 * Malformed input ends in false, and a SHAKE failure travels as an exception from the helpers up
 * to verify.
 */
#include "mldsa65.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vesk_update_pq::mldsa {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Any integer into [0, q).
std::int32_t mod_q(std::int64_t a) {
  // The remainder keeps the sign of a: -1 gives -1, which becomes q - 1.
  auto r = static_cast<std::int32_t>(a % kQ);
  return r < 0 ? r + kQ : r;
}

// Sums, differences and products of values already in [0, q); unsigned division by the constant
// q compiles to a multiplication.
std::int32_t add_q(std::int32_t a, std::int32_t b) {
  // Both inputs are below q, so the sum fits 32 bits and one subtraction is enough.
  const std::int32_t t = a + b;
  return t >= kQ ? t - kQ : t;
}

std::int32_t sub_q(std::int32_t a, std::int32_t b) {
  const std::int32_t t = a - b;
  return t < 0 ? t + kQ : t;
}

std::int32_t mul_q(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint32_t>(b) % kQ);
}

// zetas[m] = 1753^brv8(m) mod q, 1753 being the 512th root of unity that FIPS 204 fixes.
constexpr std::array<std::int32_t, kN> make_zetas() {
  std::array<std::int32_t, kN> out{};
  for (std::size_t m = 0; m < kN; ++m) {
    unsigned rev = 0;
    // Reverses the 8 bits of m, so m = 1 yields exponent 128. This is the order in which the
    // butterflies consume the roots.
    for (int b = 0; b < 8; ++b) rev |= ((m >> b) & 1U) << (7 - b);
    std::int64_t acc = 1;
    for (unsigned e = 0; e < rev; ++e) acc = acc * 1753 % kQ;
    out[m] = static_cast<std::int32_t>(acc);
  }
  return out;
}
constexpr auto kZetas = make_zetas();
constexpr std::int32_t kInverse256 = 8347681;  // 256^-1 mod q

// `width` bits (at most 32) starting at bit `pos`, bits taken least significant first.
std::uint32_t bits_at(Bytes bytes, std::size_t pos, unsigned width) {
  std::uint64_t acc = 0;
  const std::size_t first = pos / 8;
  // The last byte holding a wanted bit, so nothing past it is read. Position 10 with width 10
  // reads bytes 1 and 2, then shifts by 2.
  const std::size_t last = (pos + width - 1) / 8;
  for (std::size_t i = last + 1; i-- > first;) acc = (acc << 8) | bytes[i];
  acc >>= pos % 8;
  return static_cast<std::uint32_t>(acc & ((std::uint64_t{1} << width) - 1));
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetched once: the implicit fetch behind EVP_shake128() takes locks on every use.
const EVP_MD* shake128() {
  // A failed fetch leaves null here for good; shake() checks for it.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  return md;
}
const EVP_MD* shake256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
  return md;
}

// SHAKE of the parts in order, `out_len` bytes of output squeezed at once.
std::vector<std::uint8_t> shake(const EVP_MD* md, std::initializer_list<Bytes> parts, std::size_t out_len) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::vector<std::uint8_t> out(out_len);
  bool ok = ctx && md != nullptr && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1;
  // Only an allocation failure gets here; verify() turns it into a refusal.
  if (!ok) throw std::runtime_error("SHAKE failed");
  return out;
}

}  // namespace

Decomposed decompose(std::int32_t r) {
  std::int32_t r0 = r % (2 * kGamma2);
  if (r0 > kGamma2) r0 -= 2 * kGamma2;
  // For r = q - 1, r0 is 0 and the quotient would be 16, outside the 0 to 15 range, so the result
  // is {0, -1}. An ordinary r = 300000 gives r0 = -223776 and r1 = 1.
  if (r - r0 == kQ - 1) return {0, r0 - 1};
  return {(r - r0) / (2 * kGamma2), r0};
}

std::int32_t use_hint(bool hint, std::int32_t r) {
  constexpr std::int32_t m = (kQ - 1) / (2 * kGamma2);
  const auto [r1, r0] = decompose(r);
  if (!hint) return r1;
  if (r0 > 0) return (r1 + 1) % m;
  // m is 16, and adding it first keeps the remainder non-negative: r1 = 0 steps down to 15.
  return (r1 - 1 + m) % m;
}

PublicKey pk_decode(std::span<const std::uint8_t, kPublicKeyBytes> pk) {
  PublicKey out{};
  std::copy_n(pk.begin(), 32, out.rho.begin());
  const Bytes packed = pk.subspan(32);
  for (std::size_t i = 0; i < kK; ++i) {
    // Coefficients are packed without gaps, 10 bits each, so each polynomial takes 320 bytes.
    for (std::size_t j = 0; j < kN; ++j)
      out.t1[i][j] = static_cast<std::int32_t>(bits_at(packed, (i * kN + j) * 10, 10));
  }
  return out;
}

std::optional<Hints> hint_unpack(std::span<const std::uint8_t, kOmega + kK> y) {
  Hints h{};
  std::size_t index = 0;
  for (std::size_t i = 0; i < kK; ++i) {
    // The last kK bytes are running totals, not per-row counts. Totals starting 2, 2, 5 give row 0
    // entries 0 and 1, row 1 none, and row 2 entries 2 to 4.
    const std::size_t end = y[kOmega + i];
    if (end < index || end > kOmega) return std::nullopt;
    const std::size_t first = index;
    for (; index < end; ++index) {
      // Strictly rising positions make the encoding unique.
      if (index > first && y[index - 1] >= y[index]) return std::nullopt;
      h[i][y[index]] = 1;
    }
  }
  for (; index < kOmega; ++index) {
    if (y[index] != 0) return std::nullopt;
  }
  return h;
}

std::optional<Signature> sig_decode(std::span<const std::uint8_t, kSignatureBytes> sig) {
  Signature out{};
  std::copy_n(sig.begin(), kChallengeBytes, out.c_tilde.begin());
  const Bytes packed = sig.subspan(kChallengeBytes, kL * 640);
  for (std::size_t i = 0; i < kL; ++i) {
    // z is stored as gamma1 - z, so the 20-bit values 0 to 2^20 - 1 decode to gamma1 down to
    // -gamma1 + 1.
    for (std::size_t j = 0; j < kN; ++j)
      out.z[i][j] = kGamma1 - static_cast<std::int32_t>(bits_at(packed, (i * kN + j) * 20, 20));
  }
  auto h = hint_unpack(sig.subspan<kChallengeBytes + kL * 640, kOmega + kK>());
  if (!h) return std::nullopt;
  out.h = *h;
  return out;
}

// Transforms in place, using zetas 1 to 255 in turn. Coefficients must already be in [0, q),
// because add_q and sub_q correct by q at most once.
void ntt(Poly& w) {
  std::size_t m = 0;
  for (std::size_t len = 128; len >= 1; len /= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::int32_t z = kZetas[++m];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int32_t t = mul_q(z, w[j + len]);
        w[j + len] = sub_q(w[j], t);
        w[j] = add_q(w[j], t);
      }
    }
  }
}

void ntt_inverse(Poly& w) {
  std::size_t m = kN;
  for (std::size_t len = 1; len < kN; len *= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      // Walks the zetas backwards and negated, undoing the forward layers from last to first.
      const std::int32_t z = kQ - kZetas[--m];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int32_t t = w[j];
        w[j] = add_q(t, w[j + len]);
        w[j + len] = mul_q(z, sub_q(t, w[j + len]));
      }
    }
  }
  // Each of the 8 layers doubles the values, so dividing by 256 at the end restores the scale.
  for (auto& c : w) c = mul_q(c, kInverse256);
}

Poly rej_ntt_poly(std::span<const std::uint8_t, 34> seed, std::size_t first_squeeze) {
  for (std::size_t len = std::max<std::size_t>(first_squeeze, 3);; len *= 2) {
    const auto stream = shake(shake128(), {seed}, len);
    Poly a{};
    std::size_t j = 0;
    for (std::size_t pos = 0; pos + 3 <= stream.size() && j < kN; pos += 3) {
      const std::int32_t c = static_cast<std::int32_t>(stream[pos]) | (std::int32_t{stream[pos + 1]} << 8) |
                             (std::int32_t{stream[pos + 2] & 0x7F} << 16);
      // Masking leaves 23 bits, which can reach 8388607; values of q or more are dropped rather
      // than reduced, to keep the distribution uniform. The default 840 bytes offer 280 candidates
      // for 256 places.
      if (c < kQ) a[j++] = c;
    }
    if (j == kN) return a;
  }
}

Poly sample_in_ball(std::span<const std::uint8_t, kChallengeBytes> c_tilde, std::size_t first_squeeze) {
  for (std::size_t len = std::max<std::size_t>(first_squeeze, 9);; len *= 2) {
    const auto stream = shake(shake256(), {c_tilde}, len);
    std::uint64_t signs = 0;
    // The first 8 bytes are the sign bits, little-endian; positions are drawn from byte 8 on,
    // hence the minimum length of 9.
    for (int b = 7; b >= 0; --b) signs = (signs << 8) | stream[static_cast<std::size_t>(b)];
    Poly c{};
    std::size_t pos = 8;
    bool ran_out = false;
    for (std::size_t i = kN - kTau; i < kN && !ran_out; ++i) {
      std::size_t j = 0;
      do {
        if (pos == stream.size()) {
          ran_out = true;
          break;
        }
        j = stream[pos++];
      } while (j > i);
      if (ran_out) break;
      // i runs from 207 to 255 and c[i] is still zero here. Moving c[j] there before overwriting
      // it adds one non-zero coefficient per step, 49 in the end.
      c[i] = c[j];
      c[j] = (signs & 1) != 0 ? kQ - 1 : 1;
      signs >>= 1;
    }
    if (!ran_out) return c;
  }
}

bool verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> sig) {
  // The lengths come first because the fixed-size views below need that many bytes.
  if (pk.size() != kPublicKeyBytes || sig.size() != kSignatureBytes) return false;
  const auto key = pk_decode(pk.first<kPublicKeyBytes>());
  const auto s = sig_decode(sig.first<kSignatureBytes>());
  if (!s) return false;
  for (const auto& poly : s->z) {
    for (std::int32_t c : poly) {
      // The largest magnitude accepted is 524288 - 196 - 1 = 524091.
      if (c >= kGamma1 - kBeta || c <= -(kGamma1 - kBeta)) return false;
    }
  }

  try {
    const auto tr = shake(shake256(), {pk}, 64);
    // M' = 0 || |ctx| || ctx || M, with an empty context.
    static constexpr std::array<std::uint8_t, 2> kPrefix = {0, 0};
    const auto mu = shake(shake256(), {tr, kPrefix, message}, 64);

    Poly c = sample_in_ball(s->c_tilde);
    ntt(c);
    std::array<Poly, kL> z_hat;
    for (std::size_t j = 0; j < kL; ++j) {
      // z is centred and may be negative, while ntt needs [0, q).
      for (std::size_t n = 0; n < kN; ++n) z_hat[j][n] = mod_q(s->z[j][n]);
      ntt(z_hat[j]);
    }

    std::vector<std::uint8_t> w1_encoded(kK * kN / 2);
    std::array<std::uint8_t, 34> seed{};
    std::copy(key.rho.begin(), key.rho.end(), seed.begin());
    for (std::size_t i = 0; i < kK; ++i) {
      Poly t = key.t1[i];
      // t1 is at most 1023, and 1023 * 8192 = q - 1, so the shift needs no reduction.
      for (auto& v : t) v <<= kD;
      ntt(t);
      Poly w{};
      for (std::size_t j = 0; j < kL; ++j) {
        // Column before row: swapping these two bytes would build the transpose of A.
        seed[32] = static_cast<std::uint8_t>(j);
        seed[33] = static_cast<std::uint8_t>(i);
        const Poly a = rej_ntt_poly(seed);
        // The sampled polynomial is already in the NTT domain, so products are taken coefficient
        // by coefficient.
        for (std::size_t n = 0; n < kN; ++n) w[n] = add_q(w[n], mul_q(a[n], z_hat[j][n]));
      }
      for (std::size_t n = 0; n < kN; ++n) w[n] = sub_q(w[n], mul_q(c[n], t[n]));
      ntt_inverse(w);
      for (std::size_t n = 0; n < kN; n += 2) {
        // High bits lie in 0 to 15, so two fit in a byte, the even coefficient in the low half;
        // each row fills 128 bytes.
        const auto lo = static_cast<std::uint8_t>(use_hint(s->h[i][n] != 0, w[n]));
        const auto hi = static_cast<std::uint8_t>(use_hint(s->h[i][n + 1] != 0, w[n + 1]));
        w1_encoded[(i * kN + n) / 2] = static_cast<std::uint8_t>(lo | (hi << 4));
      }
    }
    const auto c_tilde = shake(shake256(), {mu, w1_encoded}, kChallengeBytes);
    return std::equal(c_tilde.begin(), c_tilde.end(), s->c_tilde.begin());
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace vesk_update_pq::mldsa
