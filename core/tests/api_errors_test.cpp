// How answers outside 200..299 become HTTP errors, over real HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_support.hpp"

namespace vesk {
namespace {

using api::Method;
using fake::Fault;
using testing::ApiFixture;

class CheckResponseTest : public ApiFixture {
 protected:
  // A failed send comes back through the same Result as a refusal by check_response, which is why
  // the tests look at the error kind and not only at has_value().
  Result<api::Response> fetch(Fault fault) {
    server.inject("GET", "/api/v1/thing", std::move(fault));
    auto response = signed_in().req(Method::Get, "/api/v1/thing").send();
    if (!response) return fail(response.error());
    return api::check_response(std::move(*response));
  }
};

TEST_F(CheckResponseTest, FillsTheErrorFromTheBodyOrItsDefaults) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    std::string code;
    std::string message;
    nlohmann::json details;
  };
  const std::string json = "application/json";
  // Code, message and details fall back separately: {"code":5,"message":"changed"} gives the code
  // "error" but keeps "changed". A body that isn't one whole JSON value, such as one with a byte
  // order mark or with bytes after the value, gives the defaults for all three. The NUL row passes
  // the length 3 because a plain C string would end at the NUL and add nothing.
  const Case cases[] = {
      {"empty 404", 404, "", json, "error", "HTTP 404 Not Found", nullptr},
      {"no phrase", 599, "", json, "error", "HTTP 599 <unknown status code>", nullptr},
      {"code and message", 409, R"({"error":{"code":"exists","message":"it exists"}})", json, "exists",
       "it exists", nullptr},
      {"keys in any order, extra keys", 422,
       R"({"x":[1,{"y":2}],"error":{"details":{"a":1},"extra":true,"message":"m","code":"c"}})", json, "c",
       "m", nlohmann::json{{"a", 1}}},
      {"error as a string", 400, R"({"error":"boom"})", json, "error", "HTTP 400 Bad Request", nullptr},
      {"array body", 500, R"([{"error":{"code":"c"}}])", json, "error", "HTTP 500 Internal Server Error",
       nullptr},
      {"code of another type", 412, R"({"error":{"code":5,"message":"changed"}})", json, "error", "changed",
       nullptr},
      {"null message", 410, R"({"error":{"code":"gone","message":null}})", json, "gone", "HTTP 410 Gone",
       nullptr},
      {"details array", 413, R"({"error":{"code":"big","details":[1,"two"]}})", json, "big",
       "HTTP 413 Payload Too Large", nlohmann::json{1, "two"}},
      {"details null", 429, R"({"error":{"details":null}})", json, "error", "HTTP 429 Too Many Requests",
       nullptr},
      {"keys are case-sensitive", 503, R"({"Error":{"code":"c","message":"m"},"error":{"Code":"x"}})", json,
       "error", "HTTP 503 Service Unavailable", nullptr},
      {"html page", 502, "<html><body>Bad gateway</body></html>", "text/html", "error",
       "HTTP 502 Bad Gateway", nullptr},
      {"redirect without location", 301, "", json, "error", "HTTP 301 Moved Permanently", nullptr},
      {"byte order mark", 409, "\xEF\xBB\xBF" R"({"error":{"code":"c","message":"m"}})", json, "error",
       "HTTP 409 Conflict", nullptr},
      {"NUL after the value", 409, R"({"error":{"code":"c","message":"m"}})" + std::string("\0 x", 3), json,
       "error", "HTTP 409 Conflict", nullptr},
  };
  for (const auto& k : cases) {
    auto r = fetch(Fault::respond(k.status, k.body, k.content_type));
    ASSERT_FALSE(r.has_value()) << k.name;
    const Error& e = r.error();
    // http() is dereferenced below, so the kind has to be checked with an ASSERT first.
    ASSERT_TRUE(e.is(ErrorKind::Http)) << k.name;
    EXPECT_EQ(e.http()->status, k.status) << k.name;
    EXPECT_EQ(e.http()->code, k.code) << k.name;
    EXPECT_EQ(e.http()->message, k.message) << k.name;
    EXPECT_EQ(e.http()->details, k.details) << k.name;
    EXPECT_EQ(e.display(), k.message) << k.name;  // the message alone, no cause
  }
}

TEST_F(CheckResponseTest, PassesSuccessAnswersOnUntouched) {
  // The body has the shape of an error on purpose: the status alone must decide, at both ends of
  // the range.
  const std::string body = R"({"error":{"code":"c","message":"m"}})";
  for (int status : {200, 201, 204, 299}) {
    auto r = fetch(Fault::respond(status, status == 204 ? "" : body));
    ASSERT_TRUE(r.has_value()) << status;
    EXPECT_EQ(r->status(), status);
    // The text can be read here only if check_response left the body unread.
    auto read = r->read_all(1024);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, status == 204 ? "" : body);
  }
}

TEST_F(CheckResponseTest, ABodyThatBreaksOffStillGivesTheHttpError) {
  const std::string object = R"({"error":{"code":"c","message":"m"}})";
  // The object has 36 bytes and the padded body 100. A cut at 44 delivers the object and eight
  // spaces, which is valid JSON, so only the broken transfer can make the defaults apply.
  const std::string padded = object + std::string(64, ' ');
  struct Case {
    std::string body;
    std::size_t cut;
  };
  // Cut inside the object, and cut after it: what arrived parses then, but the body wasn't read.
  const Case cases[] = {{object, 20}, {padded, object.size() + 8}};
  for (const auto& k : cases) {
    auto r = fetch(Fault::drop_in_body(k.body, k.cut, 500));
    ASSERT_FALSE(r.has_value()) << k.cut;
    ASSERT_TRUE(r.error().is(ErrorKind::Http)) << k.cut;
    EXPECT_EQ(r.error().http()->code, "error") << k.cut;
    EXPECT_EQ(r.error().http()->message, "HTTP 500 Internal Server Error") << k.cut;
  }
}

TEST_F(CheckResponseTest, ReadsNoMoreOfAnErrorBodyThanItsCap) {
  // Valid JSON only when read whole: the cap cuts it, so the defaults apply.
  const std::string body =
      R"({"error":{"code":"c","message":"m"},"pad":")" + std::string(api::kErrorBodyCap, 'a') + "\"}";
  auto r = fetch(Fault::respond(500, body));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().http()->code, "error");

  // The same shape below the cap yields its own code, so the defaults above come from the length
  // and not from the extra key.
  const std::string small = R"({"error":{"code":"c","message":"m"},"pad":")" + std::string(1000, 'a') + "\"}";
  auto s = fetch(Fault::respond(500, small));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().http()->code, "c");
}

TEST_F(CheckResponseTest, CallReturnsTheHttpErrorUnchanged) {
  server.inject("GET", "/api/v1/me", Fault::error(401, "unauthorized", "token revoked", {{"why", "gone"}}));
  // For a 401 the typed call must not try to read a record from the body, but hand on the error
  // with status, code and details intact.
  auto me = api::call<Me>(signed_in().req(Method::Get, "/api/v1/me"));
  ASSERT_FALSE(me.has_value());
  ASSERT_TRUE(me.error().is(ErrorKind::Http));
  EXPECT_EQ(me.error().http()->status, 401);
  EXPECT_EQ(me.error().http()->code, "unauthorized");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(me.error().http()->details, (nlohmann::json{{"why", "gone"}}));
  EXPECT_EQ(me.error().display(), "token revoked");
}

TEST(ReasonPhrase, CoversTheRegisteredCodes) {
  // The ranges leave gaps that must stay without a phrase, among them 306, 419, 420, 427, 430 and
  // 509.
  auto registered = [](int s) {
    return (s >= 100 && s <= 103) || (s >= 300 && s <= 305) || s == 307 || s == 308 ||
           (s >= 400 && s <= 418) || (s >= 421 && s <= 426) || s == 428 || s == 429 || s == 431 || s == 451 ||
           (s >= 500 && s <= 508) || s == 510 || s == 511;
  };
  for (int s = 100; s <= 999; ++s) {
    if (s >= 200 && s <= 299) continue;
    const bool known = api::reason_phrase(static_cast<std::uint16_t>(s)) != "<unknown status code>";
    // Comparing the two flags catches both a code that lost its phrase and one that gained a
    // phrase.
    EXPECT_EQ(known, registered(s)) << s;
  }
  // The wording is pinned because it ends up in the default messages, such as "HTTP 412
  // Precondition Failed".
  EXPECT_EQ(api::reason_phrase(401), "Unauthorized");
  EXPECT_EQ(api::reason_phrase(412), "Precondition Failed");
  EXPECT_EQ(api::reason_phrase(422), "Unprocessable Entity");
  EXPECT_EQ(api::reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(api::reason_phrase(306), "<unknown status code>");
}

TEST(NetworkErrorText, NamesTheClientErrorTwiceAndItsCause) {
  const Error e = api::send_error("http://h/api/v1/me", "Connection refused");
  // The text runs from the outside in: what failed for the user, the client's own sentence, that
  // sentence again as the head of its cause chain, and last the cause given to send_error.
  EXPECT_EQ(e.display(),
            "can't reach the server: error sending request for url (http://h/api/v1/me): "
            "error sending request for url (http://h/api/v1/me): Connection refused");
  EXPECT_TRUE(e.is(ErrorKind::Network));
}

}  // namespace
}  // namespace vesk
