/*
 * Checks the small utilities other code builds on: how errors gather context and print, which byte
 * strings count as UTF-8, how strictly the JSON reader takes variants, numbers and records, and
 * that BigVector keeps its elements as its storage moves. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/memory.hpp"
#include "util/text.hpp"

namespace vesk {
namespace {

TEST(Error, ChainAndDisplay) {
  Error net = Error::network("error sending request for url (http://h/api)", {"Connection refused"});
  net.context("downloading a.txt");
  EXPECT_EQ(net.kind(), ErrorKind::Network);
  // The request text appears twice: once after "can't reach the server" and once more as the first
  // link of the cause chain, ahead of "Connection refused".
  EXPECT_EQ(net.display(),
            "downloading a.txt: can't reach the server: error sending request for url (http://h/api): "
            "error sending request for url (http://h/api): Connection refused");

  Error http = Error::http(404, "not_found", "no such item", nlohmann::json{{"id", "x"}});
  EXPECT_EQ(http.display(), "no such item");
  ASSERT_NE(http.http(), nullptr);
  EXPECT_EQ(http.http()->code, "not_found");
  EXPECT_EQ(http.http_status(), 404);
  EXPECT_EQ(net.http(), nullptr);

  Error io = Error::io(ENOENT);
  // Each context goes in front of the earlier ones, so the last one added is read first.
  io.context("inner").context("outer");
  EXPECT_EQ(io.display(), "outer: inner: No such file or directory");
  EXPECT_EQ(io.io_errno(), ENOENT);

  EXPECT_EQ(Error::interrupted().display(), "stopped for a waiting command");
}

TEST(Error, ResultHelpers) {
  auto inner = []() -> Result<int> { return fail(Error::other("root")); };
  auto outer = [&]() -> Result<int> {
    // On failure VESK_ASSIGN returns the error from the enclosing lambda, so v + 1 is never
    // reached and "middle" ends up before "root".
    VESK_ASSIGN(int v, with_context(inner(), "middle"));
    return v + 1;
  };
  auto r = outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "middle: root");
}

TEST(Text, ValidUtf8) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The refused sequences sit right at the limits: C0 AF would decode to 2F, ED A0 80 to U+D800,
  // and F4 90 80 80 to U+110000, one past the last code point.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(text::valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(JsonReader, VariantsAndScalars) {
  static constexpr std::string_view names[] = {"a", "b", "c"};
  auto v = json::parse(R"({"b":null})");
  ASSERT_TRUE(v);
  // The result is the key's index in names, so "b" gives 1. An object with a non-null value or
  // with two keys is no variant.
  EXPECT_EQ(json::as_variant(*v, names), 1u);
  auto bad = json::parse(R"({"b":1})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(json::as_variant(*bad, names));
  auto two = json::parse(R"({"a":null,"b":null})");
  ASSERT_TRUE(two);
  EXPECT_FALSE(json::as_variant(*two, names));

  auto neg = json::parse("-0");
  ASSERT_TRUE(neg);
  EXPECT_EQ(json::as_u64(*neg), 0u);
  // The largest signed 64-bit value. Passing through a double would round it up to 2^63, so this
  // shows that integers are read exactly.
  auto big = json::parse("9223372036854775807");
  ASSERT_TRUE(big);
  EXPECT_EQ(json::as_i64(*big), INT64_MAX);
}

TEST(JsonReader, DuplicateUnknownKeysAreSkipped) {
  static constexpr json::Field fields[] = {{"a", json::Presence::Required}};
  auto v = json::parse(R"({"x":1,"x":[2],"a":"s"})");
  ASSERT_TRUE(v);
  auto f = json::read_record(*v, "R", fields);
  ASSERT_TRUE(f) << f.error().display();
  // Results come in the order of the fields table, not of the JSON text: slot 0 is "a" although it
  // is written last.
  EXPECT_EQ(json::as_string(*(*f)[0]), "s");
}

// Large lists live in mappings of their own aligned to huge pages; whatever size they grow
// through, from the heap to a mapping and from one mapping to a larger one, they keep their
// contents.
TEST(BigVector, KeepsItsContentsThroughEveryGrowth) {
  memory::BigVector<std::uint64_t> list;
  // kMapFrom counts bytes and an element takes 8, so the sizes stop one element short of the
  // threshold, right at it, and well past it.
  const std::size_t sizes[] = {10, 1000, memory::kMapFrom / 8 - 1, memory::kMapFrom / 8, 3 * memory::kMapFrom / 8 + 5};
  std::uint64_t next = 0;
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    while (list.size() < n) list.push_back(next++ * 2654435761u);
    // Tests capacity, not size: storage grows ahead of the elements and may already be a mapping
    // while the list itself is still below the threshold.
    if (list.capacity() * sizeof(std::uint64_t) >= memory::kMapFrom) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(list.data()) % memory::kHugePage, 0u);
    }
    // Element i was pushed as i times the same constant, since next runs on across the sizes; a
    // lost or shifted element therefore shows up at its index.
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i] != i * 2654435761u) FAIL() << "at " << i;
  }
  // Emptying the original and releasing its storage proves that the copy has storage of its own.
  memory::BigVector<std::uint64_t> copy = list;
  list.clear();
  list.shrink_to_fit();
  ASSERT_EQ(copy.size(), next);
  EXPECT_EQ(copy.back(), (next - 1) * 2654435761u);
}
}  // namespace
}  // namespace vesk
