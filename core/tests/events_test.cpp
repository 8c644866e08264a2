#include "events.hpp"

#include <gtest/gtest.h>

#include "util/text.hpp"

namespace vesk {
namespace {

using Events = std::vector<SseEvent>;

Events parse_chunks(const std::vector<std::string>& chunks) {
  SseParser p;
  Events out;
  for (const auto& c : chunks) {
    auto r = p.push(c);
    EXPECT_TRUE(r) << r.error().display();
    if (r) out.insert(out.end(), r->begin(), r->end());
  }
  return out;
}

struct StreamCase {
  const char* label;
  std::string stream;
  Events want;
};

const std::string kReplacement = "\xEF\xBF\xBD";

std::vector<StreamCase> stream_cases() {
  return {
      {"hello without data", "event: hello\n\n", {{"hello", ""}}},
      {"message with data", "data: x\n\n", {{"message", "x"}}},
      {"comments only", ": keep-alive\n: more\n\n", {}},
      {"message without data", "event: message\n\n", {}},
      {"two data lines", "data: a\ndata:b\n\n", {{"message", "a\nb"}}},
      {"one blank removed", "data:  x\n\n", {{"message", " x"}}},
      {"empty data line", "data:\n\n", {{"message", ""}}},
      {"trailing blanks kept", "data: x  \n\n", {{"message", "x  "}}},
      {"name trimmed", "event:  changes  \n\n", {{"changes", ""}}},
      {"capitalised field ignored", "Event: changes\ndata: d\n\n", {{"message", "d"}}},
      {"later event line wins", "event: a\nevent: b\n\n", {{"b", ""}}},
      {"id and retry ignored", "id: 7\nretry: 10\nevent: changes\n\n", {{"changes", ""}}},
      {"field without colon", "event\ndata\n\n", {}},
      {"two events in order", "event: hello\n\nevent: changes\ndata: 1\n\n", {{"hello", ""}, {"changes", "1"}}},
      {"crlf line ends", "event: hello\r\n\r\nevent: changes\r\n\n", {{"hello", ""}, {"changes", ""}}},
      {"lone cr stays", "data: a\rb\n\n", {{"message", "a\rb"}}},
      {"unfinished tail waits", "event: hello\n\nevent: changes\n", {{"hello", ""}}},
      {"multibyte kept whole", "data: caf\xC3\xA9 \xF0\x9F\x98\x80\n\n", {{"message", "caf\xC3\xA9 \xF0\x9F\x98\x80"}}},
      {"invalid bytes replaced", "event: a\xFF" "b\n\n", {{"a" + kReplacement + "b", ""}}},
      {"truncated character replaced", "data: \xE2\x82\n\n", {{"message", kReplacement}}},
      {"conflict json", "event: conflict\ndata: {\"id\":\"c\",\n data: x\ndata: \"itemId\":\"i\"}\n\n",
       {{"conflict", "{\"id\":\"c\",\n\"itemId\":\"i\"}"}}},
  };
}

TEST(SseParser, SameEventsWhateverTheSplit) {
  for (const auto& c : stream_cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_chunks({c.stream}), c.want);
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      EXPECT_EQ(parse_chunks({c.stream.substr(0, cut), c.stream.substr(cut)}), c.want) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : c.stream) bytes.emplace_back(1, ch);
    EXPECT_EQ(parse_chunks(bytes), c.want) << "byte by byte";
  }
}

TEST(SseParser, EventsArriveWithTheChunkThatEndsThem) {
  SseParser p;
  auto a = p.push("event: hel");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->empty());
  auto b = p.push("lo\n");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->empty());
  auto c = p.push("\nevent: x\r");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Events{{"hello", ""}}));
  auto d = p.push("\n\r\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Events{{"x", ""}}));
}

TEST(SseParser, OversizedEventFailsTheStream) {
  SseParser p(64);
  auto ok = p.push("data: " + std::string(40, 'a') + "\n\n");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  auto big = p.push("data: " + std::string(100, 'b'));
  EXPECT_FALSE(big);
}

TEST(LossyUtf8, ReplacesMaximalInvalidSequences) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"ok", "ok"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF\xFE", kReplacement + kReplacement},
      {"\xE2\x82" "a", kReplacement + "a"},
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // surrogate: three bad bytes
      {"\xF0\x9F\x98", kReplacement},
  };
  for (const auto& c : cases) EXPECT_EQ(text::lossy_utf8(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace vesk
