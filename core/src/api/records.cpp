/*
 * Turns JSON answers into typed records. Each from_json gives json::read_record a table of keys
 * with their presence rules, gets back one pointer per key in table order, and converts these one
 * by one into the record's members. Records nest: a page or a change list reads entries, a wrapper
 * reads the record under its single key. The from_json_text functions start from raw text and end
 * in the same from_json, so both ways in obey the same rules. The first step that fails ends the
 * reading with its error, so a caller gets a complete record or none.
 */
#include "api/records.hpp"

#include <array>

namespace vesk {

namespace {

using json::Presence;

// Gives Entry::from_json the shape of a plain function, so that the readers of entry lists below
// can hand it to json::list by name.
Result<Entry> read_entry(const json::Value& v) {
  return Entry::from_json(v);
}

// A wrapper: one required key whose value `read` reads.
template <class T, class F>
Result<T> read_one(const json::Value& v, std::string_view record, std::string_view key, F&& read) {
  // Built on each call, unlike the static constexpr tables of the larger records, because the key
  // is a parameter here.
  const std::array<json::Field, 1> fields = {{{key, Presence::Required}}};
  VESK_ASSIGN(auto f, json::read_record(v, record, fields));
  // Required is what permits this dereference: a key with another presence would need a null test
  // first.
  return read(*f[0]);
}

// Shared by the from_json_text functions. json::read_text handles the text and passes the
// resulting value to T::from_json, so a type needs only that static function to be readable from
// text.
template <class T>
Result<T> read_body(std::string_view text) {
  return json::read_text<T>(text, [](const json::Value& v) { return T::from_json(v); });
}

}  // namespace

Result<UserInfo> UserInfo::from_json(const json::Value& v) {
  // The position of a key in kFields is its index in f below: "id" is f[0], "accent" is f[3].
  // Inserting or moving a key means renumbering the reads, and a slip between two strings would
  // compile and swap their values.
  static constexpr std::array<json::Field, 4> kFields = {{
      {"id", Presence::Required},
      {"username", Presence::Required},
      {"avatar", Presence::DefaultedNone},
      {"accent", Presence::DefaultedNone},
  }};
  VESK_ASSIGN(auto f, json::read_record(v, "UserInfo", kFields));
  UserInfo u;
  VESK_ASSIGN(u.id, json::as_i64(*f[0]));
  VESK_ASSIGN(u.username, json::as_string(*f[1]));
  // The pointer itself is passed, not what it points to, so json::optional deals with a key that
  // isn't there. Required keys are dereferenced directly.
  VESK_ASSIGN(u.avatar, json::optional<std::string>(f[2], json::as_string));
  VESK_ASSIGN(u.accent, json::optional<std::string>(f[3], json::as_string));
  return u;
}

Result<LoginResponse> LoginResponse::from_json(const json::Value& v) {
  static constexpr std::array<json::Field, 2> kFields = {{
      {"user", Presence::Required},
      {"token", Presence::Optional},
  }};
  VESK_ASSIGN(auto f, json::read_record(v, "LoginResponse", kFields));
  LoginResponse r;
  VESK_ASSIGN(r.user, UserInfo::from_json(*f[0]));
  // A login answer without a token is still accepted; the caller has to look at r.token before
  // using it.
  VESK_ASSIGN(r.token, json::optional<std::string>(f[1], json::as_string));
  return r;
}

Result<LoginResponse> LoginResponse::from_json_text(std::string_view text) {
  return read_body<LoginResponse>(text);
}

Result<Features> Features::from_json(const json::Value& v) {
  static constexpr std::array<json::Field, 1> kFields = {{{"quickTransfers", Presence::Defaulted}}};
  VESK_ASSIGN(auto f, json::read_record(v, "Features", kFields));
  Features r;
  // A null pointer means there is no value to read, and quick_transfers then keeps the value a new
  // Features starts with. Dereferencing without this test would crash on an answer that leaves the
  // key out.
  if (f[0] != nullptr) {
    VESK_ASSIGN(r.quick_transfers, json::as_bool(*f[0]));
  }
  return r;
}

Result<ServerInfo> ServerInfo::from_json(const json::Value& v) {
  static constexpr std::array<json::Field, 3> kFields = {{
      {"version", Presence::Required},
      {"partSize", Presence::Required},
      {"features", Presence::Defaulted},
  }};
  VESK_ASSIGN(auto f, json::read_record(v, "ServerInfo", kFields));
  ServerInfo r;
  VESK_ASSIGN(r.version, json::as_string(*f[0]));
  VESK_ASSIGN(r.part_size, json::as_u64(*f[1]));
  // For {"version":"2","partSize":4096} the first two pointers are set and f[2] is null, so the
  // result has part_size 4096 and the features of a new ServerInfo. If "features" is present, an
  // error inside it fails the whole record.
  if (f[2] != nullptr) {
    VESK_ASSIGN(r.features, Features::from_json(*f[2]));
  }
  return r;
}

Result<ServerInfo> ServerInfo::from_json_text(std::string_view text) {
  return read_body<ServerInfo>(text);
}

Result<ListPage> ListPage::from_json(const json::Value& v) {
  static constexpr std::array<json::Field, 3> kFields = {{
      {"dir", Presence::Required},
      {"entries", Presence::Required},
      {"nextPage", Presence::Optional},
  }};
  VESK_ASSIGN(auto f, json::read_record(v, "ListPage", kFields));
  ListPage r;
  VESK_ASSIGN(r.dir, Entry::from_json(*f[0]));
  VESK_ASSIGN(r.entries, json::list<Entry>(*f[1], read_entry));
  // A page without "nextPage" is valid and differs from a malformed one, which gives an error.
  VESK_ASSIGN(r.next_page, json::optional<std::string>(f[2], json::as_string));
  return r;
}

Result<ListPage> ListPage::from_json_text(std::string_view text) {
  return read_body<ListPage>(text);
}

Result<ChangesResponse> ChangesResponse::from_json(const json::Value& v) {
  static constexpr std::array<json::Field, 4> kFields = {{
      {"changes", Presence::Required},
      {"deleted", Presence::Required},
      {"cursor", Presence::Required},
      {"hasMore", Presence::Required},
  }};
  VESK_ASSIGN(auto f, json::read_record(v, "ChangesResponse", kFields));
  ChangesResponse r;
  VESK_ASSIGN(r.changes, json::list<Entry>(*f[0], read_entry));
  // Deleted items arrive as plain strings, while changed ones are full entries, so the two lists
  // need different element readers.
  VESK_ASSIGN(r.deleted, json::list<std::string>(*f[1], json::as_string));
  VESK_ASSIGN(r.cursor, json::as_string(*f[2]));
  VESK_ASSIGN(r.has_more, json::as_bool(*f[3]));
  return r;
}

Result<ChangesResponse> ChangesResponse::from_json_text(std::string_view text) {
  return read_body<ChangesResponse>(text);
}

Result<UploadSession> UploadSession::from_json(const json::Value& v) {
  static constexpr std::array<json::Field, 4> kFields = {{
      {"id", Presence::Required},
      {"partSize", Presence::Required},
      {"partCount", Presence::Required},
      {"receivedParts", Presence::Required},
  }};
  VESK_ASSIGN(auto f, json::read_record(v, "UploadSession", kFields));
  UploadSession r;
  VESK_ASSIGN(r.id, json::as_string(*f[0]));
  VESK_ASSIGN(r.part_size, json::as_u64(*f[1]));
  VESK_ASSIGN(r.part_count, json::as_u64(*f[2]));
  // Each element goes through the same unsigned reader as partSize and partCount. The list is kept
  // in the order received and isn't compared with part_count here.
  VESK_ASSIGN(r.received_parts, json::list<std::uint64_t>(*f[3], json::as_u64));
  return r;
}

Result<Placed> Placed::from_json(const json::Value& v) {
  // The lambda names its return type because it has two kinds of return: the error VESK_ASSIGN
  // hands on and the finished Placed. The other wrappers below follow the same pattern.
  return read_one<Placed>(v, "Placed", "item", [](const json::Value& x) -> Result<Placed> {
    VESK_ASSIGN(auto e, Entry::from_json(x));
    return Placed{std::move(e)};
  });
}

Result<Placed> Placed::from_json_text(std::string_view text) {
  return read_body<Placed>(text);
}

Result<SyncConflict> SyncConflict::from_json(const json::Value& v) {
  static constexpr std::array<json::Field, 5> kFields = {{
      {"id", Presence::Required},
      {"itemId", Presence::Required},
      {"path", Presence::Required},
      {"resolution", Presence::Optional},
      {"resolvedAt", Presence::Optional},
  }};
  VESK_ASSIGN(auto f, json::read_record(v, "SyncConflict", kFields));
  SyncConflict r;
  VESK_ASSIGN(r.id, json::as_string(*f[0]));
  VESK_ASSIGN(r.item_id, json::as_string(*f[1]));
  VESK_ASSIGN(r.path, json::as_string(*f[2]));
  // An answer may carry either of "resolution" and "resolvedAt" without the other; nothing here
  // ties them together.
  VESK_ASSIGN(r.resolution, json::optional<std::string>(f[3], json::as_string));
  VESK_ASSIGN(r.resolved_at, json::optional<std::int64_t>(f[4], json::as_i64));
  return r;
}

Result<SyncDevicePair> SyncDevicePair::from_json(const json::Value& v) {
  return read_one<SyncDevicePair>(v, "SyncDevicePair", "remotePath",
                                  [](const json::Value& x) -> Result<SyncDevicePair> {
                                    VESK_ASSIGN(auto s, json::as_string(x));
                                    return SyncDevicePair{std::move(s)};
                                  });
}

Result<SyncDevice> SyncDevice::from_json(const json::Value& v) {
  static constexpr std::array<json::Field, 3> kFields = {{
      {"id", Presence::Required},
      {"name", Presence::Required},
      {"pairs", Presence::Defaulted},
  }};
  VESK_ASSIGN(auto f, json::read_record(v, "SyncDevice", kFields));
  SyncDevice r;
  VESK_ASSIGN(r.id, json::as_string(*f[0]));
  VESK_ASSIGN(r.name, json::as_string(*f[1]));
  // A device without "pairs" keeps the list a new SyncDevice starts with. When the key is present,
  // one bad pair fails the whole device.
  if (f[2] != nullptr) {
    auto read_pair = [](const json::Value& x) { return SyncDevicePair::from_json(x); };
    VESK_ASSIGN(r.pairs, json::list<SyncDevicePair>(*f[2], read_pair));
  }
  return r;
}

// Shares "id", "itemId" and "resolution" with SyncConflict but doesn't ask for "path", so the
// shorter event can't be read as a SyncConflict, where that key is required.
Result<ConflictEvent> ConflictEvent::from_json(const json::Value& v) {
  static constexpr std::array<json::Field, 3> kFields = {{
      {"id", Presence::Required},
      {"itemId", Presence::Required},
      {"resolution", Presence::Optional},
  }};
  VESK_ASSIGN(auto f, json::read_record(v, "ConflictEvent", kFields));
  ConflictEvent r;
  VESK_ASSIGN(r.id, json::as_string(*f[0]));
  VESK_ASSIGN(r.item_id, json::as_string(*f[1]));
  VESK_ASSIGN(r.resolution, json::optional<std::string>(f[2], json::as_string));
  return r;
}

Result<ConflictEvent> ConflictEvent::from_json_text(std::string_view text) {
  return read_body<ConflictEvent>(text);
}

Result<Me> Me::from_json(const json::Value& v) {
  return read_one<Me>(v, "Me", "user", [](const json::Value& x) -> Result<Me> {
    VESK_ASSIGN(auto u, UserInfo::from_json(x));
    return Me{std::move(u)};
  });
}

Result<Known> Known::from_json(const json::Value& v) {
  return read_one<Known>(v, "Known", "known", [](const json::Value& x) -> Result<Known> {
    VESK_ASSIGN(auto l, json::list<std::string>(x, json::as_string));
    return Known{std::move(l)};
  });
}

// Unwraps {"upload": {...}}; the inner object follows the rules of UploadSession, so all four of
// its keys must be there.
Result<U> U::from_json(const json::Value& v) {
  return read_one<U>(v, "U", "upload", [](const json::Value& x) -> Result<U> {
    VESK_ASSIGN(auto s, UploadSession::from_json(x));
    return U{std::move(s)};
  });
}

Result<CursorC> CursorC::from_json(const json::Value& v) {
  // ConflictC below passes the same record name "C"; only the key, "cursor" or "conflict", tells
  // the two apart.
  return read_one<CursorC>(v, "C", "cursor", [](const json::Value& x) -> Result<CursorC> {
    VESK_ASSIGN(auto s, json::as_string(x));
    return CursorC{std::move(s)};
  });
}

Result<ConflictC> ConflictC::from_json(const json::Value& v) {
  return read_one<ConflictC>(v, "C", "conflict", [](const json::Value& x) -> Result<ConflictC> {
    VESK_ASSIGN(auto c, SyncConflict::from_json(x));
    return ConflictC{std::move(c)};
  });
}

// Reads the same shape as Placed and Item, one entry under "item"; the three differ only in their
// result type and the record name given to read_one.
Result<Done> Done::from_json(const json::Value& v) {
  return read_one<Done>(v, "Done", "item", [](const json::Value& x) -> Result<Done> {
    VESK_ASSIGN(auto e, Entry::from_json(x));
    return Done{std::move(e)};
  });
}

Result<Item> Item::from_json(const json::Value& v) {
  return read_one<Item>(v, "Item", "item", [](const json::Value& x) -> Result<Item> {
    VESK_ASSIGN(auto e, Entry::from_json(x));
    return Item{std::move(e)};
  });
}

Result<DevicesL> DevicesL::from_json(const json::Value& v) {
  return read_one<DevicesL>(v, "L", "devices", [](const json::Value& x) -> Result<DevicesL> {
    // Three levels are read here: the list, each device and each device's pairs. An error at the
    // deepest level comes back up as the error of the whole answer.
    VESK_ASSIGN(auto l,
                json::list<SyncDevice>(x, [](const json::Value& d) { return SyncDevice::from_json(d); }));
    return DevicesL{std::move(l)};
  });
}

Result<Items> Items::from_json(const json::Value& v) {
  return read_one<Items>(v, "Items", "items", [](const json::Value& x) -> Result<Items> {
    VESK_ASSIGN(auto l, json::list<Entry>(x, read_entry));
    return Items{std::move(l)};
  });
}

Result<ConflictsL> ConflictsL::from_json(const json::Value& v) {
  // Uses the record name "L", as DevicesL does, with "conflicts" as its key. Each element is a
  // full SyncConflict, without the "conflict" wrapper that ConflictC expects.
  return read_one<ConflictsL>(v, "L", "conflicts", [](const json::Value& x) -> Result<ConflictsL> {
    VESK_ASSIGN(auto l,
                json::list<SyncConflict>(x, [](const json::Value& c) { return SyncConflict::from_json(c); }));
    return ConflictsL{std::move(l)};
  });
}

}  // namespace vesk
