// vesk_update_pq::verify_with against keys and signatures made by two independent ML-DSA
// implementations (tools/make-fixture.mjs), and the strict reading of the two texts.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base64.hpp"
#include "vesk_update_pq.hpp"

namespace {

using vesk_update_pq::Error;
using Kind = vesk_update_pq::Error::Kind;

// Runs verify_with over cases read from a JSON file and over altered copies of a few of them. The
// first call of fixture() parses the file and keeps the list; find() picks one case by name, and
// outcome() reduces each result to a single value that can be compared. Keys and signatures stay
// base64 text as the file has them, while messages are raw bytes, rebuilt from hex or from a
// length and a seed. The tests share that list and change only copies, so they can run in any
// order.
struct Case {
  std::string name;
  std::string key;
  std::string signature;
  std::string message;
  bool verifies = false;
};

// Byte i of a fixture message, as the fixture script writes it.
std::string pattern(std::size_t length, unsigned seed) {
  std::string m(length, '\0');
  // 131 is odd, so the first two terms alone would repeat every 256 bytes; i >> 9 shifts the
  // pattern by one every 512 bytes. With seed 1 the message starts 97, 228, 103 (97 + 262 = 359,
  // cut to 8 bits).
  for (std::size_t i = 0; i < length; ++i) m[i] = static_cast<char>((seed * 97 + i * 131 + (i >> 9)) & 0xFF);
  return m;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  // Takes two digits at a time; an odd last digit is dropped, so "616" gives the single byte 0x61.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

const std::vector<Case>& fixture() {
  // Built once and kept until the program ends, so references from find() stay valid. A file that
  // can't be read leaves empty text, which makes parse throw instead of giving an empty list.
  static const std::vector<Case> cases = [] {
    std::ifstream in(VESK_PQ_FIXTURE);
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = nlohmann::json::parse(text.str());
    std::vector<Case> out;
    for (const auto& c : doc.at("cases")) {
      Case k;
      k.name = c.at("name");
      k.key = c.at("key");
      k.signature = c.at("signature");
      // A "hex" entry wins; without one, both "length" and "seed" have to be there, or at()
      // throws.
      k.message = c.contains("hex") ? from_hex(c.at("hex")) : pattern(c.at("length"), c.at("seed"));
      k.verifies = c.at("verifies");
      out.push_back(std::move(k));
    }
    return out;
  }();
  return cases;
}

const Case& find(std::string_view name) {
  for (const auto& c : fixture()) {
    if (c.name == name) return c;
  }
  throw std::runtime_error("no fixture case " + std::string(name));
}

// No value means the signature verified. All three parameters have the same type, so swapped
// arguments would still compile: the order is message, signature, key.
std::optional<Kind> outcome(std::string_view message, std::string_view signature, std::string_view key) {
  auto r = vesk_update_pq::verify_with(message, signature, key);
  if (r) return std::nullopt;
  return r.error().kind();
}

TEST(PqVerifyFixture, EveryCaseGetsTheVerdictOfBothReferenceImplementations) {
  // Without this floor an empty or shortened list would pass the loop below with little or nothing
  // checked.
  ASSERT_GE(fixture().size(), 30U);
  for (const auto& c : fixture()) {
    SCOPED_TRACE(c.name);
    const auto got = outcome(c.message, c.signature, c.key);
    if (c.verifies) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      // A refused case must still have well-formed base64 in both texts; a base64 error here fails
      // the test.
      EXPECT_EQ(got, Kind::NotSigned);
    }
  }
}

TEST(PqVerifyFixture, CoversTheCasesItIsMeantToCover) {
  for (auto name :
       {"valid 0 bytes, SPKI", "valid 1048576 bytes, bare key", "signature cut to 3308 bytes",
        "signature grown to 3310 bytes", "signed with the context \"vesk\"",
        "HashML-DSA with SHA-512 over the message", "mldsa44 key (spki) with its own valid signature",
        "mldsa87 key (bare) with its own valid signature", "message with a byte appended"}) {
    EXPECT_NO_THROW(find(name)) << name;
  }
}

// White space around the texts, and every way of writing them that strict base64 refuses, on one valid
// triple.
TEST(PqVerifyTexts, TrimmingAndStrictBase64) {
  const Case& spki = find("valid 33 bytes, SPKI");
  const Case& bare = find("valid 33 bytes, bare key");
  // 1974 bytes are 658 full groups of three, so 2632 characters and no "=". The rows about padding
  // and unused bits therefore need the bare key.
  ASSERT_EQ(spki.key.size(), 2632U);
  ASSERT_EQ(bare.key.back(), '=');  // 1952 bytes: one "=" and two unused bits
  const std::string& msg = spki.message;
  const std::string& sig = spki.signature;
  ASSERT_EQ(sig.size(), 4412U);

  auto with_line_break = [](std::string s) { return s.insert(s.size() / 2, "\n"); };
  // Text without "=" comes back whole, since find then returns npos.
  auto without_padding = [](std::string s) { return s.substr(0, s.find('=')); };
  auto url_safe = [](std::string s) {
    for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
  };
  // The last character before "=" carries two unused bits; set the lowest.
  auto unused_bits_set = [](std::string s) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Counts on exactly one "=" at the end, which the check on bare.key above ensures.
    auto& c = s[s.size() - 2];
    c = kAlphabet[kAlphabet.find(c) | 1];
    return s;
  };
  // A text with neither "+" nor "/" would come back unchanged and verify, so the URL-safe rows
  // need these two checks.
  ASSERT_NE(url_safe(spki.key), spki.key);
  ASSERT_NE(url_safe(sig), sig);

  struct Row {
    const char* what;
    std::string signature;
    std::string key;
    std::optional<Kind> expect;
  };
  // Empty text is valid base64 for zero bytes, so the empty rows fail later, as NotSigned. The key
  // cut by four characters decodes to 1971 bytes, which is neither 1952 nor 1974.
  const std::vector<Row> rows = {
      {"as made", sig, spki.key, std::nullopt},
      {"bare key", sig, bare.key, std::nullopt},
      {"key with its trailing line feed", sig, spki.key + "\n", std::nullopt},
      {"spaces, tabs and line breaks around the signature", " \t\r\n" + sig + "\n \t", spki.key,
       std::nullopt},
      {"Unicode white space around both", "\u3000" + sig + "\u2028", "\u00a0\u0085" + spki.key + "\u202f",
       std::nullopt},
      {"line break inside the key", sig, with_line_break(spki.key), Kind::KeyNotBase64},
      {"line break inside the signature", with_line_break(sig), spki.key, Kind::SignatureNotBase64},
      {"key without its padding", sig, without_padding(bare.key), Kind::KeyNotBase64},
      {"key padded twice", sig, bare.key + "==", Kind::KeyNotBase64},
      {"URL-safe key", sig, url_safe(spki.key), Kind::KeyNotBase64},
      {"URL-safe signature", url_safe(sig), spki.key, Kind::SignatureNotBase64},
      {"unused bits set in the key", sig, unused_bits_set(bare.key), Kind::KeyNotBase64},
      {"padding inside the signature", sig.substr(0, 4) + "====" + sig.substr(4), spki.key,
       Kind::SignatureNotBase64},
      {"zero-width space is no white space", sig, "\u200b" + spki.key, Kind::KeyNotBase64},
      {"both bad: the key is named", with_line_break(sig), with_line_break(spki.key), Kind::KeyNotBase64},
      {"empty signature", "", spki.key, Kind::NotSigned},
      {"white space only signature", " \n", spki.key, Kind::NotSigned},
      {"empty key", sig, "", Kind::NotSigned},
      {"key cut by one base64 group", sig, spki.key.substr(0, spki.key.size() - 4), Kind::NotSigned},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(msg, row.signature, row.key), row.expect) << row.what;
  }
}

// Any single bit of a valid signature or key flipped fails, wherever it is: a verifier that
// skips part of the encoding (padding bytes, unused bits, a hint count) lets some through.
TEST(PqVerifyFixture, RandomSingleBitFlipsNeverVerify) {
  const unsigned seed = 20260;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // With the bare key every flip lands in the key itself, not in a DER head that is compared byte
  // for byte.
  const Case& c = find("valid 33 bytes, bare key");
  const auto sig = *vesk_update_pq::base64::decode(c.signature);
  const auto key = *vesk_update_pq::base64::decode(c.key);
  for (int round = 0; round < 48; ++round) {
    // Rounds 3, 7, up to 47 flip a key bit: 12 of the 48, the other 36 go to the signature.
    const bool in_key = round % 4 == 3;
    auto bytes = in_key ? key : sig;
    const std::size_t bit = std::uniform_int_distribution<std::size_t>(0, bytes.size() * 8 - 1)(rng);
    // Bit 13, for example, is byte 1 with mask 0x20. Flipping decoded bytes and encoding them
    // again keeps the text strict base64, so the refusal has to come from the verification.
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
    const std::string text = vesk_update_pq::base64::encode(bytes.data(), bytes.size());
    EXPECT_EQ(outcome(c.message, in_key ? c.signature : text, in_key ? text : c.key), Kind::NotSigned)
        << (in_key ? "key" : "signature") << " bit " << bit;
  }
}

TEST(PqVerifyError, DisplayAndDebugForms) {
  EXPECT_EQ(Error(Kind::KeyNotBase64).message(), "the post-quantum public key isn't base64");
  EXPECT_EQ(Error(Kind::SignatureNotBase64).message(), "the post-quantum signature isn't base64");
  EXPECT_EQ(Error(Kind::NotSigned).message(),
            "the download isn't signed with Vesk's post-quantum update key");
  // The apostrophe stays as it is; debug() puts a backslash only before double quotes and
  // backslashes.
  EXPECT_EQ(Error(Kind::NotSigned).debug(),
            R"(Error("the download isn't signed with Vesk's post-quantum update key"))");
}

}  // namespace
