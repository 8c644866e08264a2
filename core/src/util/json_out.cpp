/*
 * Builds JSON text by appending to one string as the calls arrive. Values, keys and opening
 * brackets first pass through before_value, which picks the separator from a stack with one flag
 * per open container and from a flag set between a key and its value. The caller must close each
 * container with its matching end call and follow each key with one value.
 */
#include "util/json_out.hpp"

#include "util/text.hpp"

namespace vesk::json {

void Out::newline_indent(std::size_t depth) {
  // With an indent of 2, depth 2 gives a line break and four spaces.
  out_ += '\n';
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void Out::before_value() {
  // The key already wrote the comma and indentation, so its value continues on the same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // With no open container this is a top-level value, which takes no separator.
  if (filled_.empty()) return;
  if (filled_.back()) out_ += ',';
  filled_.back() = true;
  if (indent_ >= 0) newline_indent(filled_.size());
}

Out& Out::begin_object() {
  before_value();
  out_ += '{';
  filled_.push_back(false);
  return *this;
}

Out& Out::end_object() {
  // The flag is read before the pop, so an empty container closes on the same line; the indent
  // uses the depth after it, so the bracket lines up with the line that opened the container.
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled && indent_ >= 0) newline_indent(filled_.size());
  out_ += '}';
  return *this;
}

Out& Out::begin_array() {
  before_value();
  out_ += '[';
  filled_.push_back(false);
  return *this;
}

Out& Out::end_array() {
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled && indent_ >= 0) newline_indent(filled_.size());
  out_ += ']';
  return *this;
}

Out& Out::key(std::string_view k) {
  before_value();
  string(k);
  out_ += indent_ >= 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

Out& Out::value(std::string_view s) {
  before_value();
  string(s);
  return *this;
}

Out& Out::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Out& Out::value(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Out& Out::value(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Out& Out::null() {
  before_value();
  out_ += "null";
  return *this;
}

void Out::string(std::string_view s) {
  if (!text::valid_utf8(s)) {
    // The repaired text is valid, so this recursion goes one level deep.
    string(text::lossy_utf8(s));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (u < 0x20) {
          out_ += "\\u00";
          out_ += kHex[u >> 4];
          out_ += kHex[u & 0xF];
        } else {
          out_ += c;
        }
    }
  }
  out_ += '"';
}

}  // namespace vesk::json
