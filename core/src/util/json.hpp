// The strict JSON record reader shared by every record the system reads (server items, answers,
// the configuration, events).
//
// nlohmann's DOM silently keeps the last of two equal keys and can't tell 1 from 1.0 once read,
// so text is parsed through its SAX interface into a small tree of our own that keeps every
// member in order, duplicates included, and the exact kind of every number.
//
// Rules the record reader applies (error texts follow the common serde wording):
// - a record is an object or an array; anything else is "invalid type: ..., expected struct X";
// - object form: unknown keys are skipped, a known key given twice is "duplicate field `k`",
//   a missing required key is "missing field `k`";
// - array form: values by position; too few or too many is
//   "invalid length N, expected struct X with M elements" (fields with a default may be left off
//   the end);
// - integers are JSON integers within their 64-bit range; null only where a field allows none.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace vesk::json {

struct Value {
  enum class Type { Null, Bool, Int, UInt, Float, String, Array, Object };

  Type type = Type::Null;
  bool b = false;
  std::int64_t i = 0;   // Type::Int (negative integers)
  std::uint64_t u = 0;  // Type::UInt (non-negative integers)
  std::string s;        // Type::String, or the number's text for Type::Float
  std::vector<Value> items;                            // Type::Array
  std::vector<std::pair<std::string, Value>> members;  // Type::Object, in text order

  bool is_null() const { return type == Type::Null; }
  // The first member with this key, or nullptr.
  const Value* find(std::string_view key) const;
};

// Parses text that must hold exactly one JSON value, with only JSON white space around it.
// Nesting deeper than 256 levels is refused.
Result<Value> parse(std::string_view text);

// nlohmann's parser skips a leading byte order mark and takes a NUL byte for the end of the text,
// so that "{}\0junk" would read; JSON allows neither. Fails on the first such byte.
Result<void> check_plain_text(std::string_view text);

// A short description of a value for error texts: "null", "integer `5`", "string \"a\"", "map"...
std::string describe(const Value& v);

// An error text built the common way: "invalid type: {found}, expected {what}".
Error invalid_type(const Value& found, std::string_view expected);

enum class Presence {
  Required,  // absent: "missing field"; null is a type error for the field's reader
  Optional,  // absent or null: none; must stand in the array form (it may be null there)
  Defaulted, // absent: the caller's default; may be left off the end of the array form
  DefaultedNone,  // absent or null: none; may be left off the end of the array form
};

struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
};

// The values of a record's fields in field order; nullptr where the field is absent.
using Fields = std::vector<const Value*>;

// Matches a record in object or array form against its fields. `record` is the record's name as
// it appears in error texts ("Entry" gives "struct Entry").
Result<Fields> read_record(const Value& v, std::string_view record, std::span<const Field> fields);

// Scalars. Each refuses null and every other JSON type.
Result<std::string> as_string(const Value& v);
Result<bool> as_bool(const Value& v);
Result<std::uint64_t> as_u64(const Value& v);
Result<std::int64_t> as_i64(const Value& v);

// An optional field: nullptr or null gives none, otherwise the value read by `read`.
template <class T, class F>
Result<std::optional<T>> optional(const Value* v, F&& read) {
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto r = read(*v);
  if (!r) return fail(std::move(r).error());
  return std::optional<T>(std::move(*r));
}

// A JSON array whose elements are each read by `read`; the first failure fails the list.
template <class T, class F>
Result<std::vector<T>> list(const Value& v, F&& read) {
  if (v.type != Value::Type::Array) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = read(item);
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// A unit enumeration: the string `name`, or an object {"name": null}. Gives the index of the name.
// Errors: "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
Result<std::size_t> as_variant(const Value& v, std::span<const std::string_view> names);

// Parses text and reads one record from it with `read` (for whole answer bodies).
template <class T, class F>
Result<T> read_text(std::string_view text, F&& read) {
  auto v = parse(text);
  if (!v) return fail(std::move(v).error());
  return read(*v);
}

}  // namespace vesk::json
