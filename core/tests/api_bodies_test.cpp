// The exact bytes of every request body.
#include <gtest/gtest.h>

#include "config.hpp"
#include "support/api_support.hpp"
#include "util/trim.hpp"

namespace vesk {
namespace {

using api::wire_text;
using testing::ApiFixture;

// One constant feeds both the specs and the expected texts, so the two can't drift apart.
const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The spaces in folder and name show how the two forms differ: JSON keeps them, while the query
// writes each as "+". The size of 10 matches the ten bytes that the query test sends as its body.
UploadSpec sample_upload(std::optional<std::string> if_match) {
  return UploadSpec{"/Docs/sub dir", "f x.txt", 10, -5, "fail", std::move(if_match), kHash};
}

TEST(UploadSpecBody, WritesItsFieldsInDeclaredOrder) {
  EXPECT_EQ(
      wire_text(sample_upload(std::nullopt).to_json()),
      R"({"parentPath":"/Docs/sub dir","name":"f x.txt","size":10,"mtime":-5,"onConflict":"fail","sha256":")" +
          kHash + R"("})");
  // When set, ifMatch stands between onConflict and sha256; unset, its key is left out. The order
  // isn't alphabetical, so to_json can't go through a type that sorts its keys, as the free-form
  // bodies do.
  EXPECT_EQ(
      wire_text(sample_upload("e1").to_json()),
      R"({"parentPath":"/Docs/sub dir","name":"f x.txt","size":10,"mtime":-5,"onConflict":"fail","ifMatch":"e1","sha256":")" +
          kHash + R"("})");
}

TEST(HeartbeatBody, WritesPairsInOrderAndLeavesOutAnUnknownLastSync) {
  // Empty and unknown differ: no pairs still gives an empty array, while an unset last_sync_at
  // drops its key.
  Heartbeat hb{"My laptop", "Linux", "0.11.4", "idle", {}, std::nullopt};
  EXPECT_EQ(wire_text(hb.to_json()),
            R"({"name":"My laptop","os":"Linux","appVersion":"0.11.4","status":"idle","pairs":[]})");

  hb.status = "attention";
  // The second local path holds the byte 0xFF, which can't occur in UTF-8. It goes out as EF BF
  // BD, the replacement character, and the x after it survives, so an odd path doesn't make the
  // heartbeat fail.
  hb.pairs = {{"/home/ann/Docs", "/Docs", "two-way", "syncing"},
              {"/home/ann/\xff"
               "x",
               "/B", "backup", "error"}};
  hb.last_sync_at = 1700000000123;
  EXPECT_EQ(wire_text(hb.to_json()),
            R"({"name":"My laptop","os":"Linux","appVersion":"0.11.4","status":"attention","pairs":[)"
            R"({"localPath":"/home/ann/Docs","remotePath":"/Docs","mode":"two-way","status":"syncing"},)"
            R"({"localPath":"/home/ann/)"
            "\xef\xbf\xbd"
            R"(x","remotePath":"/B","mode":"backup","status":"error"}],)"
            R"("lastSyncAt":1700000000123})");
}

TEST(Bodies, EscapeStringsTheJsonWay) {
  const std::string raw = std::string("\"\\/\xc3\xa9\b\t\n\f\r\x01\x1f\x7f", 13);
  EXPECT_EQ(wire_text(api::accent_body(raw)), R"({"accent":"\"\\/)"
                                              "\xc3\xa9"
                                              R"(\b\t\n\f\r\u0001\u001f)"
                                              "\x7f"
                                              R"("})");
}

TEST(Bodies, FreeFormBodiesGoOutWithSortedKeys) {
  const std::vector<std::string> hashes = {"a1", "b2"};
  struct Case {
    nlohmann::json body;
    std::string want;
  };
  // These nlohmann::json objects keep their keys sorted, so the order of arguments doesn't show:
  // the base tag is the fifth argument of conflict_report_body and comes out first. Its three rows
  // also pin the absent values: an empty base tag is dropped like an unset one, but an empty
  // remote tag is written as "".
  const Case cases[] = {
      {api::accent_body("green"), R"({"accent":"green"})"},
      {api::mkdir_body("/Docs", "new"), R"({"name":"new","onConflict":"fail","parentPath":"/Docs"})"},
      {api::rename_body("i1", "b.txt"), R"({"id":"i1","name":"b.txt"})"},
      {api::move_body("x", "/a"), R"({"ids":["x"],"onConflict":"fail","toParentPath":"/a"})"},
      {api::delete_body("x"), R"({"ids":["x"]})"},
      {api::known_body(hashes), R"({"hashes":["a1","b2"]})"},
      {api::known_body({}), R"({"hashes":[]})"},
      {api::conflict_report_body("i", "u", "d", "pc", "b1", "r1"),
       R"({"baseEtag":"b1","deviceId":"d","deviceName":"pc","itemId":"i","remoteEtag":"r1","uploadId":"u"})"},
      {api::conflict_report_body("i", "u", "d", "pc", "", ""),
       R"({"deviceId":"d","deviceName":"pc","itemId":"i","remoteEtag":"","uploadId":"u"})"},
      {api::conflict_report_body("i", "u", "d", "pc", std::nullopt, std::nullopt),
       R"({"deviceId":"d","deviceName":"pc","itemId":"i","uploadId":"u"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_text(c.body), c.want);
}

TEST(LoginBody, TrimsWhatWasTypedButNotThePassword) {
  // A name left blank is the computer's own.
  const std::string computer = R"({"client":"device","deviceName":")" + config::computer_name() +
                               R"(","password":"pw","username":"ann"})";
  struct Case {
    const char* user;
    const char* password;
    const char* device;
    std::optional<std::string_view> code;
    std::string want;
  };
  // User, device and code are trimmed at both ends, so " 123 456 " keeps its inner space. A code
  // that is blank after trimming drops its key, as an unset one does. Unicode white space counts
  // too: U+3000 is a blank device name, and U+00A0 and U+2028 are cut from around ann.
  const Case cases[] = {
      {" ann\t", " p w ", "  laptop ", std::nullopt,
       R"({"client":"device","deviceName":"laptop","password":" p w ","username":"ann"})"},
      {"ann", "pw", "laptop", " 123 456 ",
       R"({"client":"device","code":"123 456","deviceName":"laptop","password":"pw","username":"ann"})"},
      {"ann", "pw", "laptop", "   ",
       R"({"client":"device","deviceName":"laptop","password":"pw","username":"ann"})"},
      {"ann", "pw", "laptop", "",
       R"({"client":"device","deviceName":"laptop","password":"pw","username":"ann"})"},
      {"ann", "pw", " \xe3\x80\x80", std::nullopt, computer},
      {"\xc2\xa0"
       "ann"
       "\xe2\x80\xa8",
       "pw", "", std::nullopt, computer},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_text(api::login_body(c.user, c.password, c.device, c.code)), c.want) << c.user;
  }
}

TEST(TrimWhiteSpace, KeepsInnerSpaceAndBytesThatArentText) {
  EXPECT_EQ(text::trim_white_space("  a b  "), "a b");
  // Trimming works on whole characters: U+2003 is three bytes and goes as one. A byte that starts
  // no valid character, like 0xFF below, counts as content and stops the trimming.
  EXPECT_EQ(text::trim_white_space("\xe2\x80\x83x\xe2\x80\x83"), "x");
  EXPECT_EQ(text::trim_white_space(" \xff "), "\xff");
  EXPECT_EQ(text::trim_white_space(" \t\n"), "");
  EXPECT_EQ(text::trim_white_space(""), "");
  EXPECT_EQ(text::trim_white_space("\xe2\x80\x8b"), "\xe2\x80\x8b");  // zero width space isn't white space
}

class BodiesOverHttp : public ApiFixture {};

TEST_F(BodiesOverHttp, GoOutAsWrittenWithTheirContentType) {
  const std::vector<nlohmann::json> bodies = {api::move_body("x", "/a"),
                                              api::login_body("ann", "secret", "pc", "1")};
  auto c = signed_in();
  for (const auto& free_form : bodies) {
    server.clear_requests();
    ASSERT_TRUE(c.req(api::Method::Post, "/api/v1/echo").json(free_form).send().has_value());
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    // Ties the tests above to real requests: what wire_text gives is what the server receives,
    // byte for byte.
    EXPECT_EQ(log[0].body, wire_text(free_form));
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  }
  server.clear_requests();
  ASSERT_TRUE(c.req(api::Method::Put, "/api/v1/sync/devices/d1")
                  .json(Heartbeat{"pc", "Linux", "0.11.4", "idle", {}, 5}.to_json())
                  .send());
  EXPECT_EQ(server.requests().at(0).body,
            R"({"name":"pc","os":"Linux","appVersion":"0.11.4","status":"idle","pairs":[],"lastSyncAt":5})");
}

TEST_F(BodiesOverHttp, UploadSpecAsQueryKeepsItsOrderWithIfMatchLast) {
  auto req = signed_in().req(api::Method::Put, Client::sync("/api/v1/uploads/simple"));
  // The parameters follow space=sync in the spec's order, except that ifMatch moves behind sha256.
  // Its quotes, slash and space become %22, %2F and "+".
  for (const auto& [k, v] : sample_upload("W/\"e 1\"").query_params()) req.query(k, v);
  ASSERT_TRUE(std::move(req).bytes("0123456789").send().has_value());
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].query,
            "space=sync&parentPath=%2FDocs%2Fsub+dir&name=f+x.txt&size=10&mtime=-5&onConflict=fail&sha256=" +
                kHash + "&ifMatch=W%2F%22e+1%22");
  EXPECT_EQ(log[0].body, "0123456789");
}

}  // namespace
}  // namespace vesk
