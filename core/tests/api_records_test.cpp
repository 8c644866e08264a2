// The answer records, the wrappers and the conflict event: the forms they accept, the forms they
// refuse and what the refusals say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.hpp"

namespace vesk {
namespace {

using ::testing::HasSubstr;

// One valid entry as JSON text, spliced into the records below wherever they hold an entry. Tests
// recognise it by its id "i1".
const std::string E =
    R"({"id":"i1","parentId":"p","name":"n","path":"/n","type":"file","size":1,"mtime":2,"etag":"e"})";
// A user with only the required fields; avatar and accent are left out and must read as empty.
const std::string U1 = R"({"id":1,"username":"ann"})";

// Parses the whole text and passes the value to the record's own from_json. Parse errors and
// record errors leave through the same Result, so one table can hold both "parse error" and
// "missing field" rows.
template <class T>
Result<T> read(std::string_view text) {
  return json::read_text<T>(text, [](const json::Value& v) { return T::from_json(v); });
}

// Texts that must be refused, each with a piece of the expected error text.
template <class T>
void expect_refused(std::initializer_list<std::pair<std::string, std::string>> cases) {
  for (const auto& [text, want] : cases) {
    auto r = read<T>(text);
    // A failed ASSERT leaves this helper only: the remaining rows are skipped, but the calling
    // test goes on.
    ASSERT_FALSE(r.has_value()) << text;
    // A row names just the piece that matters, so "invalid length 5" matches whatever text follows
    // it.
    EXPECT_THAT(r.error().display(), HasSubstr(want)) << text;
  }
}

// Gives the record or, on a refusal, records a failure and returns an empty one. ASSERT macros
// can't be used here because they return without a value, so T must be default-constructible.
template <class T>
T accepted(const std::string& text) {
  auto r = read<T>(text);
  if (!r) {
    ADD_FAILURE() << text << ": " << r.error().display();
    return T{};
  }
  return *r;
}

TEST(UserInfoRecord, ReadsAndRefuses) {
  EXPECT_EQ(accepted<UserInfo>(U1), (UserInfo{1, "ann", std::nullopt, std::nullopt}));
  EXPECT_EQ(accepted<UserInfo>(R"({"id":1,"username":"ann","avatar":null})"), (UserInfo{1, "ann", {}, {}}));
  // Keys may come in any order, and an unknown key is skipped together with its nested value.
  EXPECT_EQ(accepted<UserInfo>(R"({"accent":"blue","avatar":"k","username":"ann","id":-7,"x":{"y":[]}})"),
            (UserInfo{-7, "ann", "k", "blue"}));
  // In the array form position stands for the key: id, username, avatar, accent. Optional fields
  // at the end may be missing, but a skipped one in the middle needs a null, as avatar does in the
  // next line.
  EXPECT_EQ(accepted<UserInfo>(R"([1,"ann"])"), (UserInfo{1, "ann", {}, {}}));
  EXPECT_EQ(accepted<UserInfo>(R"([1,"ann",null,"red"])"), (UserInfo{1, "ann", {}, "red"}));
  // 1.0 is refused although it is a whole number, and 9223372036854775808 is one more than the
  // largest i64. A repeated key is an error; the last value doesn't win.
  expect_refused<UserInfo>({
      {R"({"id":1.0,"username":"ann"})", "invalid type: floating point `1.0`"},
      {R"({"id":"1","username":"ann"})", "invalid type: string \"1\", expected i64"},
      {R"({"id":9223372036854775808,"username":"ann"})", "invalid value"},
      {R"({"id":1})", "missing field `username`"},
      {R"({"id":1,"id":2,"username":"ann"})", "duplicate field `id`"},
      {R"({"id":1,"username":"ann","avatar":5})", "invalid type: integer `5`, expected a string"},
      {R"([1])", "invalid length 1, expected struct UserInfo with 4 elements"},
      {R"([1,"ann",null,null,null])", "invalid length 5"},
      {R"("ann")", "expected struct UserInfo"},
  });
}

TEST(LoginResponseRecord, ReadsAndRefuses) {
  EXPECT_FALSE(accepted<LoginResponse>(R"({"user":)" + U1 + "}").token.has_value());
  EXPECT_EQ(accepted<LoginResponse>(" \n{\"token\":\"t\",\"user\":" + U1 + "}\t\r\n").token, "t");
  // Unlike the optional fields of UserInfo, the token can't be left off the array: it needs both
  // elements, with null for no token.
  EXPECT_EQ(accepted<LoginResponse>("[" + U1 + ",null]").token, std::nullopt);
  // A token that was null still counts as seen, so a second one is a duplicate; a check for an
  // empty optional would miss it. Space may follow the value, as above, but other text may not.
  expect_refused<LoginResponse>({
      {R"({"user":)" + U1 + R"(,"token":null,"token":"t"})", "duplicate field `token`"},
      {"[" + U1 + "]", "invalid length 1, expected struct LoginResponse with 2 elements"},
      {R"({"user":)" + U1 + "} x", "parse error"},
      {R"({"user":)" + U1 + "} {}", "parse error"},
      {R"({"token":"t"})", "missing field `user`"},
      {R"({"user":{"id":1}})", "missing field `username`"},
  });
}

TEST(ServerInfoRecord, ReadsAndRefuses) {
  EXPECT_EQ(accepted<ServerInfo>(R"({"version":"1","partSize":5})"), (ServerInfo{"1", 5, {false}}));
  EXPECT_EQ(accepted<ServerInfo>(R"({"version":"1","partSize":5,"features":{}})").features.quick_transfers,
            false);
  // 18446744073709551615 is the largest u64 and must survive exactly; the table below refuses the
  // number one above it.
  EXPECT_EQ(
      accepted<ServerInfo>(
          R"({"version":"1","partSize":18446744073709551615,"features":{"quickTransfers":true,"more":[1,{"a":null}]}})"),
      (ServerInfo{"1", 18446744073709551615ULL, {true}}));
  EXPECT_EQ(accepted<ServerInfo>(R"(["1",5])"), (ServerInfo{"1", 5, {false}}));
  // The nested record takes the array form as well, and there too its flag may be left out.
  EXPECT_EQ(accepted<ServerInfo>(R"(["1",5,[true]])"), (ServerInfo{"1", 5, {true}}));
  EXPECT_EQ(accepted<ServerInfo>(R"(["1",5,[]])"), (ServerInfo{"1", 5, {false}}));
  // Features may be absent but not null, which sets it apart from the optional fields of other
  // records.
  expect_refused<ServerInfo>({
      {R"({"version":"1","partSize":5,"features":null})", "invalid type: null, expected struct Features"},
      {R"({"version":"1","partSize":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"version":"1","partSize":18446744073709551616})", "expected u64"},
      {R"({"partSize":5})", "missing field `version`"},
      {R"(["1"])", "invalid length 1, expected struct ServerInfo with 3 elements"},
      {R"({"version":"1","partSize":5,"features":{"quickTransfers":1}})", "expected a boolean"},
      {R"({"version":"1","partSize":5,"features":[true,1]})", "invalid length 2"},
      {"null", "invalid type: null, expected struct ServerInfo"},
      {"5", "expected struct ServerInfo"},
  });
}

TEST(ListPageRecord, ReadsAndRefuses) {
  // A null nextPage and a missing one both read as no next page.
  auto last = accepted<ListPage>(R"({"dir":)" + E + R"(,"entries":[],"nextPage":null})");
  EXPECT_EQ(last.dir.id, "i1");
  EXPECT_FALSE(last.next_page.has_value());
  auto more = accepted<ListPage>(R"({"entries":[)" + E + "," + E + R"(],"dir":)" + E + R"(,"nextPage":"t"})");
  EXPECT_EQ(more.entries.size(), 2u);
  EXPECT_EQ(more.next_page, "t");
  EXPECT_FALSE(accepted<ListPage>(R"({"dir":)" + E + R"(,"entries":[]})").next_page.has_value());
  // One bad entry refuses the whole page. The array form needs all three elements even though the
  // object form may omit nextPage.
  expect_refused<ListPage>({
      {R"({"dir":)" + E + R"(,"entries":[{"id":"x"}]})", "missing field `name`"},
      {R"({"dir":)" + E + "}", "missing field `entries`"},
      {R"({"dir":)" + E + R"(,"entries":{}})", "expected a sequence"},
      {"[" + E + ",[]]", "invalid length 2, expected struct ListPage with 3 elements"},
  });
}

TEST(ChangesResponseRecord, ReadsAndRefuses) {
  auto empty = accepted<ChangesResponse>(R"({"changes":[],"deleted":[],"cursor":"c2","hasMore":false})");
  EXPECT_EQ(empty, (ChangesResponse{{}, {}, "c2", false}));
  auto some = accepted<ChangesResponse>(R"({"changes":[)" + E +
                                        R"(],"deleted":["a","b"],"cursor":"c3","hasMore":true})");
  EXPECT_EQ(some.changes.size(), 1u);
  EXPECT_EQ(some.deleted, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(some.has_more);
  // hasMore has no default, so an answer without it is refused instead of being taken as the last
  // one. Null is not accepted for an empty list, nor inside one.
  expect_refused<ChangesResponse>({
      {R"({"changes":[],"deleted":[],"cursor":"c"})", "missing field `hasMore`"},
      {R"({"changes":[],"deleted":["a",null],"cursor":"c","hasMore":false})",
       "invalid type: null, expected a string"},
      {R"({"changes":[],"deleted":[],"cursor":1,"hasMore":false})", "expected a string"},
      {R"({"changes":null,"deleted":[],"cursor":"c","hasMore":false})", "expected a sequence"},
  });
}

// Reading checks types and signs only. Whether the numbers fit together is for api::check_session,
// so a session with partSize 0 would still be read here.
TEST(UploadSessionRecord, ReadsAndRefuses) {
  EXPECT_EQ(accepted<UploadSession>(R"({"id":"u","partSize":4,"partCount":3,"receivedParts":[]})"),
            (UploadSession{"u", 4, 3, {}}));
  EXPECT_EQ(accepted<UploadSession>(R"(["u",4,3,[0,2]])"), (UploadSession{"u", 4, 3, {0, 2}}));
  expect_refused<UploadSession>({
      {R"({"id":"u","partSize":4,"partCount":3,"receivedParts":[-1]})", "invalid value: integer `-1`"},
      {R"({"id":"u","partSize":4,"partCount":1.5,"receivedParts":[]})", "invalid type: floating point `1.5`"},
      {R"({"id":"u","partSize":4,"partCount":3})", "missing field `receivedParts`"},
  });
}

TEST(PlacedRecord, ReadsAndRefuses) {
  EXPECT_EQ(accepted<Placed>(R"({"item":)" + E + "}").item.id, "i1");
  EXPECT_EQ(accepted<Placed>("[" + E + "]").item.id, "i1");
  expect_refused<Placed>({
      {"[]", "invalid length 0, expected struct Placed with 1 element"},
      {"{}", "missing field `item`"},
      {R"({"item":null})", "expected struct Entry"},
  });
}

TEST(SyncConflictRecord, ReadsAndRefuses) {
  EXPECT_EQ(accepted<SyncConflict>(R"({"id":"c","itemId":"i","path":"/p"})"),
            (SyncConflict{"c", "i", "/p", std::nullopt, std::nullopt}));
  EXPECT_EQ(accepted<SyncConflict>(R"(["c","i","/p",null,null])"), (SyncConflict{"c", "i", "/p", {}, {}}));
  EXPECT_EQ(accepted<SyncConflict>(
                R"({"id":"c","itemId":"i","path":"/p","resolution":"computer","resolvedAt":-3})"),
            (SyncConflict{"c", "i", "/p", "computer", -3}));
  // The array form needs all five elements: the two optional ones must be written as null.
  expect_refused<SyncConflict>({
      {R"(["c","i","/p"])", "invalid length 3, expected struct SyncConflict with 5 elements"},
      {R"({"id":"c","path":"/p"})", "missing field `itemId`"},
      {R"({"id":"c","itemId":"i","path":"/p","resolvedAt":"x"})", "expected i64"},
  });
}

TEST(SyncDeviceRecord, ReadsAndRefuses) {
  EXPECT_EQ(accepted<SyncDevice>(R"({"id":"d","name":"pc"})"), (SyncDevice{"d", "pc", {}}));
  // Of a pair only remotePath is kept; localPath and mode are skipped like unknown keys.
  EXPECT_EQ(
      accepted<SyncDevice>(
          R"({"id":"d","name":"pc","pairs":[{"localPath":"/x","remotePath":"/Docs","mode":"backup"}]})"),
      (SyncDevice{"d", "pc", {{"/Docs"}}}));
  // The pairs may be missing in both forms and then read as an empty list, but null in their place
  // is refused.
  EXPECT_EQ(accepted<SyncDevice>(R"(["d","pc"])"), (SyncDevice{"d", "pc", {}}));
  expect_refused<SyncDevice>({
      {R"({"id":"d","name":"pc","pairs":null})", "expected a sequence"},
      {R"({"id":"d","name":"pc","pairs":[{"localPath":"/x"}]})", "missing field `remotePath`"},
  });
}

TEST(Wrappers, ReadTheirOneKey) {
  // Unknown keys before and after the wanted one are skipped, whether they hold an array, an
  // object or null.
  auto me = accepted<Me>(R"({"x":[1,2],"user":)" + U1 + R"(,"y":{"z":null},"w":null})");
  EXPECT_EQ(me.user.username, "ann");
  EXPECT_EQ(accepted<Known>(R"({"known":["a","b"]})").known, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(accepted<U>(R"({"upload":{"id":"u","partSize":1,"partCount":1,"receivedParts":[0]}})").upload.id,
            "u");
  EXPECT_EQ(accepted<CursorC>(R"({"cursor":"42"})").cursor, "42");
  EXPECT_EQ(accepted<ConflictC>(R"({"conflict":{"id":"c","itemId":"i","path":"/p"}})").conflict.id, "c");
  EXPECT_EQ(accepted<Done>(R"({"item":)" + E + "}").item.id, "i1");
  EXPECT_EQ(accepted<Item>("[" + E + "]").item.id, "i1");
  EXPECT_EQ(accepted<DevicesL>(R"({"devices":[{"id":"d","name":"pc"}]})").devices.size(), 1u);
  EXPECT_TRUE(accepted<Items>(R"({"items":[]})").items.empty());
  EXPECT_EQ(
      accepted<ConflictsL>(R"({"conflicts":[{"id":"c","itemId":"i","path":"/p","resolution":"server"}]})")
          .conflicts.at(0)
          .resolution,
      "server");

  expect_refused<Me>({
      {"{}", "missing field `user`"},
      {R"({"User":)" + U1 + "}", "missing field `user`"},
      {"null", "invalid type: null, expected struct Me"},
      {R"("x")", "expected struct Me"},
      {"[]", "invalid length 0, expected struct Me with 1 element"},
  });
  expect_refused<Item>({
      {R"({"item":)" + E + R"(,"item":)" + E + "}", "duplicate field `item`"},
      {"[" + E + "," + E + "]", "invalid length 2, expected struct Item with 1 element"},
      {"[]", "invalid length 0"},
      {R"({"item":)" + E + "}x", "parse error"},
  });
  // The message names C although the type is called CursorC here, just as the one for DevicesL
  // names L. The texts don't follow the C++ names, so a renamed type has to keep its text.
  expect_refused<CursorC>({
      {R"({"cursor":5})", "expected a string"},
      {R"({"cursor":null})", "invalid type: null"},
      {"1", "expected struct C"},
  });
  expect_refused<Known>({{R"({"known":["a",1]})", "invalid type: integer `1`, expected a string"}});
  expect_refused<DevicesL>({{"true", "expected struct L"}});
  expect_refused<ConflictsL>({{R"({"conflicts":[{"id":"c"}]})", "missing field `itemId`"}});
}

TEST(ConflictEventRecord, ReadsAndRefuses) {
  EXPECT_EQ(accepted<ConflictEvent>(R"({"id":"c","itemId":"i"})"), (ConflictEvent{"c", "i", std::nullopt}));
  EXPECT_EQ(accepted<ConflictEvent>(R"({"id":"c","itemId":"i","resolution":null})"),
            (ConflictEvent{"c", "i", {}}));
  // The resolution is kept with its spaces: reading neither trims it nor compares it with known
  // values.
  EXPECT_EQ(accepted<ConflictEvent>(R"({"resolution":" both ","itemId":"i","id":"c"})"),
            (ConflictEvent{"c", "i", " both "}));
  EXPECT_EQ(accepted<ConflictEvent>(R"(["c","i",null])"), (ConflictEvent{"c", "i", {}}));
  EXPECT_EQ(ConflictEvent::from_json_text(R"({"id":"c","itemId":"i","resolution":"server"})")->resolution,
            "server");
  // The array form needs exactly three elements, so neither a missing resolution nor an extra null
  // is accepted.
  expect_refused<ConflictEvent>({
      {R"(["c","i"])", "invalid length 2, expected struct ConflictEvent with 3 elements"},
      {R"(["c","i",null,null])", "invalid length 4"},
      {R"({"id":"c"})", "missing field `itemId`"},
      {R"({"id":"c","itemId":"i","resolution":null,"resolution":"server"})", "duplicate field `resolution`"},
  });
}

}  // namespace
}  // namespace vesk
