// A streaming JSON text writer for records written often and large (the engine's status): no
// tree is built, texts are escaped straight into the output. The layout is nlohmann's: compact,
// or indented with each member on its own line ("key": value) and [] / {} for empty containers.
// Strings get the standard escapes (quote, backslash, control characters); other characters are
// written as UTF-8, and bytes that aren't UTF-8 as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::json {

class Out {
 public:
  // indent < 0: compact; otherwise that many spaces per level.
  explicit Out(int indent = -1) : indent_(indent) {}

  Out& begin_object();
  Out& end_object();
  Out& begin_array();
  Out& end_array();
  Out& key(std::string_view k);

  Out& value(std::string_view s);
  Out& value(const char* s) { return value(std::string_view(s)); }
  Out& value(const std::string& s) { return value(std::string_view(s)); }
  Out& value(bool b);
  Out& value(std::uint64_t n);
  Out& value(std::int64_t n);
  Out& null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  void string(std::string_view s);

  int indent_;
  std::string out_;
  // Per open container: whether it holds a member yet.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

}  // namespace vesk::json
