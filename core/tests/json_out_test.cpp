// The streaming JSON writer gives nlohmann's text, compact and indented.
#include "util/json_out.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vesk {
namespace {

using ojson = nlohmann::ordered_json;

// Writes a value of nlohmann's tree through json::Out, token by token.
void write(json::Out& out, const ojson& v) {
  // The tag decides which overload of value() runs, so unsigned and signed numbers stay apart:
  // 18446744073709551615 fits only the first and -9223372036854775808 only the second. Null takes
  // the default branch, and so would a floating-point number, so the documents compared hold none.
  switch (v.type()) {
    case ojson::value_t::object:
      out.begin_object();
      for (const auto& [k, item] : v.items()) {
        out.key(k);
        write(out, item);
      }
      out.end_object();
      break;
    case ojson::value_t::array:
      out.begin_array();
      for (const auto& item : v) write(out, item);
      out.end_array();
      break;
    case ojson::value_t::string: out.value(v.get<std::string>()); break;
    case ojson::value_t::boolean: out.value(v.get<bool>()); break;
    case ojson::value_t::number_unsigned: out.value(v.get<std::uint64_t>()); break;
    case ojson::value_t::number_integer: out.value(v.get<std::int64_t>()); break;
    default: out.null(); break;
  }
}

TEST(JsonOut, SameTextAsNlohmann) {
  std::string controls;
  // Appended one by one, so the NUL at c = 0 becomes part of the string instead of ending it.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += "\x7f \"quoted\" back\\slash /slash caf\xC3\xA9 \xF0\x9F\x98\x80";
  const ojson docs[] = {
      ojson::object(),
      ojson::array(),
      ojson::parse(R"({"a":[],"b":{},"c":[{}],"d":[[],[1,2]],"e":null})"),
      ojson::parse(R"([{"x":{"y":{"z":[true,false,null]}}},-5,18446744073709551615,-9223372036854775808])"),
      ojson{{"text", controls}, {controls, 1}},
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.dump());
    // In nlohmann's dump, -1 asks for the compact form without line breaks.
    for (int indent : {-1, 2, 4}) {
      json::Out out(indent);
      write(out, doc);
      EXPECT_EQ(out.text(), doc.dump(indent)) << "indent " << indent;
    }
  }
}

TEST(JsonOut, BytesThatArentUtf8BecomeReplacementCharacters) {
  json::Out out;
  // The literal is split because b is a hex digit and would be read into \xff. The second value is
  // a three-byte sequence cut after two bytes, and it gives one replacement character, not two.
  out.begin_array().value("a\xff" "b").value("\xe2\x82").end_array();
  EXPECT_EQ(out.text(), "[\"a\xEF\xBF\xBD" "b\",\"\xEF\xBF\xBD\"]");
}

}  // namespace
}  // namespace vesk
