// The pieces of the ML-DSA-65 verifier at the edges whole signatures rarely reach: Decompose and
// UseHint where r0 is 0, +-gamma2 or r sits near q - 1 (a sign slip there still passes most
// signatures), the hint encoding's uniqueness rules, the NTT against schoolbook multiplication,
// the samplers' second squeeze, and the strict base64 reader.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base64.hpp"
#include "mldsa65.hpp"

namespace {

using namespace vesk_update_pq::mldsa;

constexpr std::int32_t g2 = kGamma2;

TEST(MldsaDecompose, Edges) {
  struct Row {
    std::int32_t r, r1, r0;
  };
  const std::array<Row, 12> rows = {{
      {0, 0, 0},
      {1, 0, 1},
      {g2, 0, g2},           // r0 = +gamma2 stays positive
      {g2 + 1, 1, -g2 + 1},  // just past it rounds up
      {2 * g2, 1, 0},
      {3 * g2, 1, g2},
      {15 * 2 * g2, 15, 0},
      {kQ - 1 - g2, 15, g2},  // the last r1 = 15
      {kQ - g2, 0, -g2},      // wraps to r1 = 0 with r0 one less: -gamma2
      {kQ - 2, 0, -2},
      {kQ - 1, 0, -1},  // r - r0 would be q - 1
      {kQ - 1 - g2 - 1, 15, g2 - 1},
  }};
  for (const auto& row : rows) {
    const auto d = decompose(row.r);
    EXPECT_EQ(d.r1, row.r1) << "r = " << row.r;
    EXPECT_EQ(d.r0, row.r0) << "r = " << row.r;
    // Away from the wrap, r = r1 * 2 gamma2 + r0.
    if (row.r1 != 0 || row.r0 >= 0) {
      EXPECT_EQ(d.r1 * 2 * g2 + d.r0, row.r) << "r = " << row.r;
    }
  }
}

TEST(MldsaUseHint, Edges) {
  struct Row {
    std::int32_t r;
    bool hint;
    std::int32_t expect;
  };
  const std::array<Row, 14> rows = {{
      {0, false, 0},
      {0, true, 15},  // r0 = 0 counts as "not above": down, wrapping to 15
      {1, true, 1},
      {g2, true, 1},      // r0 = +gamma2: up
      {g2 + 1, true, 0},  // r1 = 1, r0 < 0: down
      {2 * g2, true, 0},  // r0 = 0 again
      {2 * g2, false, 1},
      {kQ - 1 - g2, true, 0},  // r1 = 15, r0 = gamma2: up, wrapping to 0
      {kQ - 1 - g2, false, 15},
      {kQ - g2, true, 15},  // r1 = 0, r0 = -gamma2: down
      {kQ - g2, false, 0},
      {kQ - 1, true, 15},
      {kQ - 2, true, 15},
      {kQ - 1, false, 0},
  }};
  for (const auto& row : rows) {
    EXPECT_EQ(use_hint(row.hint, row.r), row.expect) << "r = " << row.r << ", hint " << row.hint;
  }
}

std::array<std::uint8_t, kOmega + kK> hint_bytes(std::vector<std::uint8_t> indices,
                                                 std::array<std::uint8_t, kK> counts) {
  std::array<std::uint8_t, kOmega + kK> y{};
  std::copy(indices.begin(), indices.end(), y.begin());
  std::copy(counts.begin(), counts.end(), y.begin() + kOmega);
  return y;
}

TEST(MldsaHintUnpack, AcceptsOnlyTheOneEncoding) {
  const auto good = hint_unpack(hint_bytes({3, 10, 0}, {2, 2, 3, 3, 3, 3}));
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)[0][3], 1);
  EXPECT_EQ((*good)[0][10], 1);
  EXPECT_EQ((*good)[2][0], 1);
  int set = 0;
  for (const auto& row : *good) {
    for (auto b : row) set += b;
  }
  EXPECT_EQ(set, 3);

  EXPECT_TRUE(hint_unpack(hint_bytes({}, {0, 0, 0, 0, 0, 0})));
  // Order restarts with each row.
  EXPECT_TRUE(hint_unpack(hint_bytes({200, 3}, {1, 2, 2, 2, 2, 2})));
  std::vector<std::uint8_t> full(kOmega);
  for (std::size_t i = 0; i < kOmega; ++i) full[i] = static_cast<std::uint8_t>(i * 4);
  EXPECT_TRUE(hint_unpack(hint_bytes(full, {0, 0, 0, 0, 0, kOmega})));

  struct Bad {
    const char* what;
    std::array<std::uint8_t, kOmega + kK> y;
  };
  auto with_stray = hint_bytes({3, 10, 0}, {2, 2, 3, 3, 3, 3});
  with_stray[kOmega - 1] = 7;
  const std::array<Bad, 6> bad = {{
      {"indices out of order", hint_bytes({10, 3}, {2, 2, 2, 2, 2, 2})},
      {"an index twice", hint_bytes({3, 3}, {2, 2, 2, 2, 2, 2})},
      {"a count that falls", hint_bytes({3, 10, 0}, {2, 1, 3, 3, 3, 3})},
      {"a count past omega", hint_bytes({}, {0, 0, 0, 0, 0, kOmega + 1})},
      {"a non-zero byte after the last index", with_stray},
      {"padding right after the used indices", hint_bytes({3, 10, 0, 1}, {2, 2, 3, 3, 3, 3})},
  }};
  for (const auto& b : bad) EXPECT_FALSE(hint_unpack(b.y)) << b.what;
}

TEST(MldsaSigDecode, RefusesABadHintEncodingAndCentresZ) {
  std::array<std::uint8_t, kSignatureBytes> sig{};
  // z coefficient bytes all zero: z = gamma1 - 0 = gamma1 everywhere.
  auto s = sig_decode(sig);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->z[0][0], kGamma1);
  // All ones in the first coefficient: z = gamma1 - (2^20 - 1) = -gamma1 + 1.
  sig[kChallengeBytes] = 0xFF;
  sig[kChallengeBytes + 1] = 0xFF;
  sig[kChallengeBytes + 2] = 0x0F;
  s = sig_decode(sig);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->z[0][0], -kGamma1 + 1);
  EXPECT_EQ(s->z[0][1], kGamma1);
  sig[kSignatureBytes - 1] = kOmega + 1;
  EXPECT_FALSE(sig_decode(sig));
}

// a * b in Z_q[X]/(X^256 + 1), the slow way.
Poly schoolbook(const Poly& a, const Poly& b) {
  std::array<std::int64_t, kN> acc{};
  for (std::size_t i = 0; i < kN; ++i) {
    for (std::size_t j = 0; j < kN; ++j) {
      const std::int64_t p = std::int64_t{a[i]} * b[j] % kQ;
      if (i + j < kN) {
        acc[i + j] += p;
      } else {
        acc[i + j - kN] -= p;
      }
    }
  }
  Poly out{};
  for (std::size_t i = 0; i < kN; ++i) out[i] = static_cast<std::int32_t>(((acc[i] % kQ) + kQ) % kQ);
  return out;
}

TEST(MldsaNtt, MultipliesLikeTheSchoolbookAndInverts) {
  std::mt19937 rng(2041);
  std::uniform_int_distribution<std::int32_t> coeff(0, kQ - 1);
  for (int round = 0; round < 3; ++round) {
    Poly a{}, b{};
    for (auto& c : a) c = coeff(rng);
    for (auto& c : b) c = coeff(rng);
    Poly a_hat = a, b_hat = b;
    ntt(a_hat);
    ntt(b_hat);
    Poly back = a_hat;
    ntt_inverse(back);
    EXPECT_EQ(back, a);
    Poly prod{};
    for (std::size_t i = 0; i < kN; ++i)
      prod[i] = static_cast<std::int32_t>(std::int64_t{a_hat[i]} * b_hat[i] % kQ);
    ntt_inverse(prod);
    EXPECT_EQ(prod, schoolbook(a, b));
  }
}

TEST(MldsaSamplers, ASecondSqueezeGivesTheSameResult) {
  std::array<std::uint8_t, 34> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const Poly a = rej_ntt_poly(seed);
  EXPECT_EQ(rej_ntt_poly(seed, 3), a);
  EXPECT_EQ(rej_ntt_poly(seed, 700), a);
  for (auto c : a) EXPECT_LT(c, kQ);

  std::array<std::uint8_t, kChallengeBytes> c_tilde{};
  for (std::size_t i = 0; i < c_tilde.size(); ++i) c_tilde[i] = static_cast<std::uint8_t>(255 - i);
  const Poly c = sample_in_ball(c_tilde);
  EXPECT_EQ(sample_in_ball(c_tilde, 9), c);
  EXPECT_EQ(sample_in_ball(c_tilde, 40), c);
  int weight = 0;
  for (auto v : c) {
    if (v != 0) {
      ++weight;
      EXPECT_TRUE(v == 1 || v == kQ - 1);
    }
  }
  EXPECT_EQ(weight, kTau);
}

TEST(StrictBase64, Table) {
  namespace b64 = vesk_update_pq::base64;
  struct Row {
    const char* text;
    std::optional<std::string> bytes;
  };
  const std::array<Row, 14> rows = {{
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},  // no padding
      {"Zg=", std::nullopt},
      {"Zh==", std::nullopt},  // unused bits set
      {"Zm9=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"-_-_", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm 9", std::nullopt},
  }};
  for (const auto& row : rows) {
    auto got = b64::decode(row.text);
    if (!row.bytes) {
      EXPECT_FALSE(got) << row.text;
      continue;
    }
    ASSERT_TRUE(got) << row.text;
    EXPECT_EQ(std::string(got->begin(), got->end()), *row.bytes) << row.text;
    EXPECT_EQ(b64::encode(got->data(), got->size()), row.text);
  }
}

}  // namespace
