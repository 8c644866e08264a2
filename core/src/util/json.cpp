/*
 * Parses strict JSON text into a Value tree and reads typed records and scalars out of it. parse()
 * first refuses bytes that nlohmann would let through, then Builder turns the SAX events into the
 * tree. read_record() matches that tree against a field list and hands back pointers into it,
 * which the scalar readers check and convert. Failures come back as an Error of kind Other with a
 * ready text.
 */
#include "util/json.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vesk::json {

namespace {

// Counts containers open at once: 256 nested arrays are read, the 257th is refused. Values nest in
// Values, so this also bounds the recursion when a tree is copied or destroyed.
constexpr std::size_t kMaxDepth = 256;

// Builds our tree from nlohmann's SAX events.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool val) override {
    Value v;
    v.type = Value::Type::Bool;
    v.b = val;
    return put(std::move(v));
  }
  // Non-negative numbers are stored as UInt, so Int means a negative number to the readers below.
  // "-0" arrives here as 0 and becomes UInt 0.
  bool number_integer(number_integer_t val) override {
    Value v;
    if (val >= 0) {
      v.type = Value::Type::UInt;
      v.u = static_cast<std::uint64_t>(val);
    } else {
      v.type = Value::Type::Int;
      v.i = val;
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t val) override {
    Value v;
    v.type = Value::Type::UInt;
    v.u = val;
    return put(std::move(v));
  }
  // Keeps the source text instead of the double, so 1.0 stays distinct from 1 and is quoted as
  // written. An integer too large for 64 bits also arrives here, so the integer readers refuse it
  // as a wrong type.
  bool number_float(number_float_t, const string_t& text) override {
    Value v;
    v.type = Value::Type::Float;
    v.s = text;
    return put(std::move(v));
  }
  bool string(string_t& val) override {
    Value v;
    v.type = Value::Type::String;
    v.s = std::move(val);
    return put(std::move(v));
  }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override {
    Value v;
    v.type = Value::Type::Object;
    return open(std::move(v));
  }
  // The key waits here until its value arrives; put() or open() then stores the pair.
  bool key(string_t& val) override {
    pending_key_ = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Value v;
    v.type = Value::Type::Array;
    return open(std::move(v));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep "parse error at line L, column C: ...".
    if (auto pos = error.find("] "); error.starts_with("[json.exception") && pos != std::string::npos) {
      error.erase(0, pos + 2);
    }
    return false;
  }

 private:
  // Stores a finished or just opened value in the innermost open container, or as the root when
  // none is open.
  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value* top = stack_.back();
    if (top->type == Value::Type::Array) {
      top->items.push_back(std::move(v));
    } else {
      top->members.emplace_back(std::move(pending_key_), std::move(v));
    }
    return true;
  }
  // Address of the value that put() has just stored; valid only straight after put(), while that
  // value is still the last one of its container.
  Value* last_put() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    return top->type == Value::Type::Array ? &top->items.back() : &top->members.back().second;
  }
  // The value goes into the tree first and its stored address is pushed after, since the local
  // copy ends with this call. The error is set here because a handler that returns false stops the
  // parser without a parse_error event.
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    put(std::move(v));
    stack_.push_back(last_put());
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // The open containers, outermost first. The pointers stay valid because only the innermost
  // container grows; the vectors holding its ancestors don't change until it is closed.
  std::vector<Value*> stack_;
  std::string pending_key_;
};

// Invalid UTF-8 is replaced rather than refused; with the default handler dump() would throw while
// an error text is being built.
std::string quote(std::string_view s) { return nlohmann::json(std::string(s)).dump(-1, ' ', false,
    nlohmann::json::error_handler_t::replace); }

std::string count_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

}  // namespace

const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<void> check_plain_text(std::string_view text) {
  auto at = [&](std::size_t pos, std::string_view what) {
    const auto before = text.substr(0, pos);
    const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
    const std::size_t nl = before.rfind('\n');
    const std::size_t column = nl == std::string_view::npos ? pos + 1 : pos - nl;
    return Error::other("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                        ": " + std::string(what));
  };
  if (text.starts_with("\xEF\xBB\xBF")) return fail(at(0, "byte order mark before the value"));
  if (auto nul = text.find('\0'); nul != std::string_view::npos) return fail(at(nul, "unexpected NUL byte"));
  return {};
}

Result<Value> parse(std::string_view text) {
  VESK_TRY(check_plain_text(text));
  Builder b;
  // The last argument makes the parser refuse anything but white space after the value.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  if (!ok) return fail(Error::other(b.error.empty() ? "invalid JSON" : b.error));
  return std::move(b.root);
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case Value::Type::Int: return "integer `" + std::to_string(v.i) + "`";
    case Value::Type::UInt: return "integer `" + std::to_string(v.u) + "`";
    case Value::Type::Float: return "floating point `" + v.s + "`";
    case Value::Type::String: return "string " + quote(v.s);
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error::other("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

// The result points into v, so v must outlive it and stay unchanged. Only presence is checked
// here; a null counts as present and is left to the field's reader.
Result<Fields> read_record(const Value& v, std::string_view record, std::span<const Field> fields) {
  const std::string struct_name = "struct " + std::string(record);
  Fields out(fields.size(), nullptr);

  if (v.type == Value::Type::Object) {
    for (const auto& [key, value] : v.members) {
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].key != key) continue;
        // A filled slot means the key was seen before, even if its value was null. Repeated
        // unknown keys match no slot and pass.
        if (out[f] != nullptr) return fail(Error::other("duplicate field `" + key + "`"));
        out[f] = &value;
        break;
      }
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (out[f] == nullptr && fields[f].presence == Presence::Required) {
        return fail(Error::other("missing field `" + std::string(fields[f].key) + "`"));
      }
    }
    return out;
  }

  if (v.type == Value::Type::Array) {
    // Everything up to the last field that can't be left off must be there.
    std::size_t needed = 0;
    // Required, Defaulted, Optional, DefaultedNone gives needed = 3: arrays of 3 or 4 items pass,
    // and the Defaulted value in second place can't be skipped.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].presence == Presence::Required || fields[f].presence == Presence::Optional) needed = f + 1;
    }
    const std::size_t n = v.items.size();
    if (n < needed || n > fields.size()) {
      return fail(Error::other("invalid length " + std::to_string(n) + ", expected " + struct_name + " with " +
                               count_text(fields.size())));
    }
    // Slots past n stay nullptr, just like absent keys in the object form.
    for (std::size_t f = 0; f < n; ++f) out[f] = &v.items[f];
    return out;
  }

  return fail(invalid_type(v, struct_name));
}

Result<std::string> as_string(const Value& v) {
  if (v.type != Value::Type::String) return fail(invalid_type(v, "a string"));
  return v.s;
}

Result<bool> as_bool(const Value& v) {
  if (v.type != Value::Type::Bool) return fail(invalid_type(v, "a boolean"));
  return v.b;
}

Result<std::uint64_t> as_u64(const Value& v) {
  if (v.type == Value::Type::UInt) return v.u;
  // A negative number has the right type but is out of range, hence "invalid value" and not
  // "invalid type".
  if (v.type == Value::Type::Int) return fail(Error::other("invalid value: " + describe(v) + ", expected u64"));
  return fail(invalid_type(v, "u64"));
}

Result<std::int64_t> as_i64(const Value& v) {
  if (v.type == Value::Type::Int) return v.i;
  if (v.type == Value::Type::UInt) {
    // 9223372036854775807 still fits; one more is refused before the cast could turn it negative.
    if (v.u > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(Error::other("invalid value: " + describe(v) + ", expected i64"));
    }
    return static_cast<std::int64_t>(v.u);
  }
  return fail(invalid_type(v, "i64"));
}

// Both accepted forms are reduced to one name, which is then compared exactly, case included.
Result<std::size_t> as_variant(const Value& v, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  if (v.type == Value::Type::String) {
    name = &v.s;
  } else if (v.type == Value::Type::Object && v.members.size() == 1) {
    // The externally tagged form of a unit variant: {"name": null}.
    if (!v.members[0].second.is_null()) return fail(invalid_type(v.members[0].second, "unit variant"));
    name = &v.members[0].first;
  } else {
    return fail(invalid_type(v, "a variant name"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  // Only a list of two names is joined by "or"; a single name reads "one of `a`".
  std::string expected = names.size() == 2 ? "" : "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) expected += names.size() == 2 ? " or " : ", ";
    expected += "`" + std::string(names[i]) + "`";
  }
  return fail(Error::other("unknown variant `" + *name + "`, expected " + expected));
}

}  // namespace vesk::json
