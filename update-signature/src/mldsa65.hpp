// ML-DSA-65 signature verification (FIPS 204): the pure form with an empty context string, and
// the pieces it is made of, exposed so that tests can reach the edges a whole signature rarely
// touches (a sign slip in Decompose still passes most signatures).
//
// Arithmetic is plain modular arithmetic on 32-bit coefficients in [0, q): verification handles
// only public data, so nothing here needs to run in constant time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vesk_update_pq::mldsa {

inline constexpr std::int32_t kQ = 8380417;
inline constexpr std::size_t kN = 256;
inline constexpr std::size_t kK = 6;
inline constexpr std::size_t kL = 5;
inline constexpr int kD = 13;
inline constexpr int kTau = 49;
inline constexpr std::int32_t kGamma1 = 1 << 19;
inline constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
inline constexpr std::int32_t kBeta = 196;  // tau * eta
inline constexpr std::size_t kOmega = 55;
inline constexpr std::size_t kChallengeBytes = 48;  // lambda / 4
inline constexpr std::size_t kPublicKeyBytes = 32 + kK * 320;
inline constexpr std::size_t kSignatureBytes = kChallengeBytes + kL * 640 + kOmega + kK;

using Poly = std::array<std::int32_t, kN>;
using Hints = std::array<std::array<std::uint8_t, kN>, kK>;

struct PublicKey {
  std::array<std::uint8_t, 32> rho;
  std::array<Poly, kK> t1;
};

struct Signature {
  std::array<std::uint8_t, kChallengeBytes> c_tilde;
  std::array<Poly, kL> z;  // centred: -gamma1 < z <= gamma1
  Hints h;
};

struct Decomposed {
  std::int32_t r1;
  std::int32_t r0;
};

// r (in [0, q)) = r1 * 2 gamma2 + r0 with r0 in (-gamma2, gamma2], except near q - 1 where r1 is 0
// and r0 is one less (it may then be -gamma2).
Decomposed decompose(std::int32_t r);
// The high bits of r, moved one step (mod 16) towards r0's side when the hint is set.
std::int32_t use_hint(bool hint, std::int32_t r);

PublicKey pk_decode(std::span<const std::uint8_t, kPublicKeyBytes> pk);
// None for a malformed hint encoding: indices not strictly rising within a row, counts that fall
// or pass omega, or non-zero bytes after the last index.
std::optional<Hints> hint_unpack(std::span<const std::uint8_t, kOmega + kK> y);
std::optional<Signature> sig_decode(std::span<const std::uint8_t, kSignatureBytes> sig);

void ntt(Poly& w);
void ntt_inverse(Poly& w);

// Samplers over SHAKE. OpenSSL 3.0 squeezes an XOF only once, so each asks for `first_squeeze`
// bytes and, when the rejection sampling runs out, starts again with twice as many (the output
// is a prefix of the longer one, so the result is the same). Tests pass small values to reach it.
Poly rej_ntt_poly(std::span<const std::uint8_t, 34> seed, std::size_t first_squeeze = 5 * 168);
Poly sample_in_ball(std::span<const std::uint8_t, kChallengeBytes> c_tilde,
                    std::size_t first_squeeze = 2 * 136);

// ML-DSA.Verify with an empty context: false for any key or signature of the wrong length too.
bool verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> sig);

}  // namespace vesk_update_pq::mldsa
