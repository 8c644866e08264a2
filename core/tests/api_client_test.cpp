// The API client over real HTTP: the request builder, calls and their answers, transport
// failures, time-outs, redirects, proxies and the shared connection pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "raw_server.hpp"
#include "support/api_support.hpp"
#include "util/log.hpp"

namespace vesk {
namespace {

using api::Method;
using fake::Fault;
using testing::ApiFixture;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The subclass adds nothing and exists to give the tests a suite name of their own. The `server`,
// `client()` and `signed_in()` they use come with ApiFixture.
class ClientTest : public ApiFixture {};

// These are pure string checks, so they run without the fixture and its server. The separator
// depends on whether the path already holds a question mark: "&" if it does, "?" if not.
TEST(ClientSync, AddsTheSpaceQuery) {
  EXPECT_EQ(Client::sync("/api/v1/files"), "/api/v1/files?space=sync");
  EXPECT_EQ(Client::sync("/api/v1/files?path=x"), "/api/v1/files?path=x&space=sync");
  // An existing `space` parameter isn't noticed, so a second pass adds a second copy. Callers must
  // wrap a path only once.
  EXPECT_EQ(Client::sync("/a?space=sync"), "/a?space=sync&space=sync");
  EXPECT_EQ(Client::sync(""), "?space=sync");
}

// Encoding works on bytes, not characters: é is the two UTF-8 bytes C3 A9 and becomes %C3%A9. A
// space turns into "+", so a real plus sign has to become %2B to stay distinct. The tilde is
// escaped here although plain URL encoding leaves it alone.
TEST(FormEncode, EncodesLikeAForm) {
  EXPECT_EQ(api::form_encode("/a b"), "%2Fa+b");
  EXPECT_EQ(api::form_encode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(api::form_encode("~!&=+?#%\xc3\xa9"), "%7E%21%26%3D%2B%3F%23%25%C3%A9");
  EXPECT_EQ(api::form_encode(""), "");
}

// Slashes at the end of the base are dropped before the path, which brings its own leading slash,
// is added. A prefix inside the base survives, so a server mounted below the root can be reached.
TEST_F(ClientTest, JoinsTheBaseAddressAndThePath) {
  struct Case {
    std::string base;
    std::string want_path;
  };
  const std::string url = server.url();
  const Case cases[] = {
      {url, "/api/v1/info"},
      {url + "/", "/api/v1/info"},
      {url + "///", "/api/v1/info"},
      {url + "/prefix", "/prefix/api/v1/info"},
      {url + "/prefix//", "/prefix/api/v1/info"},
  };
  for (const auto& c : cases) {
    // The log is emptied on each round, so the single entry expected below belongs to this base
    // and not to an earlier one.
    server.clear_requests();
    auto client = Client::create(c.base, std::nullopt);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->base(), c.base.substr(0, c.base.find_last_not_of('/') + 1));
    // Only the arrival of the request counts, so the status of the answer isn't looked at; the
    // paths with a prefix needn't exist on the server.
    auto response = client->req(Method::Get, "/api/v1/info").send();
    ASSERT_TRUE(response.has_value()) << response.error().display();
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u) << c.base;
    EXPECT_EQ(log[0].path, c.want_path) << c.base;
  }
}

TEST_F(ClientTest, AnAddressThatIsNoAbsoluteUrlFailsWhenSent) {
  // The bases fail for different reasons: nothing but slashes, nothing at all, no scheme, a scheme
  // the client doesn't speak, and a space that ends up between the port and the path once they are
  // joined.
  for (const char* base : {"///", "", "127.0.0.1", "ftp://127.0.0.1", "http://127.0.0.1:1 "}) {
    auto client = Client::create(base, std::nullopt);
    ASSERT_TRUE(client.has_value()) << base;  // the address isn't judged until a request is sent
    auto info = api::call<ServerInfo>(client->req(Method::Get, "/api/v1/info"));
    ASSERT_FALSE(info.has_value()) << base;
    EXPECT_TRUE(info.error().is(ErrorKind::Network));
    // A request that can't be built is reported as a network failure like any other, so callers
    // need no separate branch for a mistyped address. The display text joins the causes, which is
    // why "builder error" appears twice.
    EXPECT_THAT(info.error().display(), StartsWith("can't reach the server: builder error: builder error: "))
        << base;
  }
}

TEST_F(ClientTest, SendsTheUserAgentTheTokenAndTheDefaults) {
  // Both kinds of client get the same default headers; they differ only in the Authorization
  // header.
  for (bool with_token : {false, true}) {
    server.clear_requests();
    auto c = with_token ? signed_in() : client(std::nullopt);
    ASSERT_TRUE(c.req(Method::Get, "/api/v1/info").send().has_value());
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    const auto& r = log[0];
    EXPECT_EQ(r.header("User-Agent"), "VeskSync/0.11.4");
    EXPECT_EQ(r.header("Accept"), "*/*");
    // Only gzip is required here, so the client may offer further encodings beside it.
    EXPECT_THAT(r.header("Accept-Encoding").value_or(""), HasSubstr("gzip"));
    if (with_token) {
      // The count is checked apart from the value, because a header sent twice could still show
      // the right value.
      EXPECT_EQ(r.header_count("Authorization"), 1u);
      EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    } else {
      EXPECT_EQ(r.header_count("Authorization"), 0u);
    }
  }
}

// The six requests go out one after another, so the server's log has them in the same order and
// the checks below go by index.
TEST_F(ClientTest, BuildsMethodsQueriesAndBodies) {
  auto c = signed_in();
  ASSERT_TRUE(c.req(Method::Get, Client::sync("/x/get")).query("path", "/a b").query("limit", "1000").send());
  // nlohmann::json keeps object keys sorted, so "b" then "a" goes out as "a" then "b". The é is
  // sent as plain UTF-8 and the slash unescaped.
  ASSERT_TRUE(c.req(Method::Post, "/x/post").json(nlohmann::json{{"b", 1}, {"a", "é/"}}).send());
  ASSERT_TRUE(c.req(Method::Post, "/x/empty").send());
  // The length is given because the data begins with a zero byte; built from the bare literal, the
  // string would be empty.
  ASSERT_TRUE(c.req(Method::Put, "/x/put").bytes(std::string("\0\x01\xff", 3)).send());
  ASSERT_TRUE(c.req(Method::Delete, "/x/delete").send());
  ASSERT_TRUE(c.req(Method::Get, "/x/own")
                  .header("Accept", "text/event-stream")
                  .header("Accept-Encoding", "identity")
                  .send());

  auto log = server.requests();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].method, "GET");
  // The parameter that `sync` put into the path comes first, then the `query` calls follow in the
  // order they were made, joined with "&".
  EXPECT_EQ(log[0].query, "space=sync&path=%2Fa+b&limit=1000");
  EXPECT_EQ(log[0].param("path"), "/a b");

  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].body, R"({"a":"é/","b":1})");
  EXPECT_EQ(log[1].header("Content-Type"), "application/json");

  EXPECT_EQ(log[2].method, "POST");
  EXPECT_EQ(log[2].body, "");
  // A POST without a body still has to announce a length of zero, as some servers refuse or wait
  // on a POST that gives none.
  EXPECT_EQ(log[2].header("Content-Length"), "0");
  EXPECT_EQ(log[2].header_count("Content-Type"), 0u);

  EXPECT_EQ(log[3].method, "PUT");
  EXPECT_EQ(log[3].body, std::string("\0\x01\xff", 3));
  EXPECT_EQ(log[3].header("Content-Type"), "application/octet-stream");
  // An Expect header would ask the server for an interim answer before the body is sent, which
  // costs a round trip or a wait on each upload.
  EXPECT_EQ(log[3].header_count("Expect"), 0u);

  EXPECT_EQ(log[4].method, "DELETE");
  EXPECT_EQ(log[4].body, "");

  EXPECT_EQ(log[5].header("Accept"), "text/event-stream");
  EXPECT_EQ(log[5].header("Accept-Encoding"), "identity");
  // A header set by the caller replaces the default of the same name. Were it added beside the
  // default, the server would see two values and could pick the wrong one.
  EXPECT_EQ(log[5].header_count("Accept"), 1u);
  EXPECT_EQ(log[5].header_count("Accept-Encoding"), 1u);
}

TEST_F(ClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  // If the line break got through, everything after it would arrive as a header line of its own.
  const std::string evil = "\"x\"\r\nX-Evil: 1";
  // Text from outside gets into the head by two ways, the device token and a header's value, and
  // both must be checked.
  for (const bool in_token : {false, true}) {
    SCOPED_TRACE(in_token ? "in the device token" : "in a header");
    // The client is created even with the bad token; the refusal comes from `send`, as it does for
    // a bad address.
    auto r = in_token ? client(evil).req(Method::Get, "/api/v1/me").send()
                      : signed_in().req(Method::Get, "/api/v1/me").header("If-Range", evil).send();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().display(), StartsWith("can't reach the server: builder error"));
    // The refusal must come before anything is written, so the server may not have seen even part
    // of a request.
    EXPECT_TRUE(server.requests().empty());
  }
}

// Follows one token through its life: issued at sign-in, accepted for the account, given up at
// sign-out and refused afterwards.
TEST_F(ClientTest, SignsInReadsTheAccountAndSignsOut) {
  auto anonymous = client(std::nullopt);
  // The user name is sent with spaces around it, yet the account that answers is "ann".
  auto login =
      api::call<LoginResponse>(anonymous.req(Method::Post, "/api/v1/auth/login")
                                   .json(api::login_body(" ann ", "secret", "laptop", std::nullopt)));
  ASSERT_TRUE(login.has_value()) << login.error().display();
  EXPECT_EQ(login->user.username, "ann");
  ASSERT_TRUE(login->token.has_value());
  EXPECT_EQ(server.token_device(*login->token), "laptop");

  auto device = client(*login->token);
  auto me = api::call<Me>(device.req(Method::Get, "/api/v1/me"));
  ASSERT_TRUE(me.has_value()) << me.error().display();
  EXPECT_EQ(me->user, (UserInfo{1, "ann", std::nullopt, std::nullopt}));

  auto logout = api::send_checked(device.req(Method::Post, "/api/v1/auth/logout"));
  ASSERT_TRUE(logout.has_value()) << logout.error().display();

  // The same client with the same token is used again, so the 401 can only come from the sign-out
  // in between.
  auto refused = api::call<Me>(device.req(Method::Get, "/api/v1/me"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().http_status(), 401);
  EXPECT_EQ(refused.error().http()->code, "unauthorized");

  // The answers were read off, so one connection served the device's calls.
  auto me_log = server.requests_to("/api/v1/me");
  ASSERT_EQ(me_log.size(), 2u);
  EXPECT_EQ(me_log[0].remote_port, me_log[1].remote_port);
  // Equal client ports mean the same TCP connection. An answer left partly unread would have kept
  // its connection from being used again.
  EXPECT_EQ(server.requests_to("/api/v1/auth/logout").at(0).remote_port, me_log[0].remote_port);
}

TEST_F(ClientTest, SendCheckedReportsRefusals) {
  server.inject("PUT", "/api/v1/sync/devices/d1", Fault::error(401, "unauthorized", "no"));
  // Nothing is decoded into a type on this way, but a refusing status still becomes an error, so a
  // caller that ignores the body can't miss it.
  auto r = api::send_checked(
      signed_in().req(Method::Put, "/api/v1/sync/devices/d1").json(nlohmann::json{{"a", 1}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().http_status(), 401);
}

TEST_F(ClientTest, SignInRefusalsArriveAsHttpErrors) {
  // The third argument is the code of the second sign-in step. Bob's cases below need it: no code
  // asks for one, and "654321" is refused as wrong.
  server.add_account("bob", "pw", "123456");
  struct Case {
    const char* user;
    const char* password;
    std::optional<std::string_view> code;
    const char* want_code;
  };
  const Case cases[] = {
      {"ann", "wrong", std::nullopt, "invalid_credentials"},
      {"nobody", "secret", std::nullopt, "invalid_credentials"},
      {"bob", "pw", std::nullopt, "two_factor_required"},
      {"bob", "pw", "   ", "two_factor_required"},  // a blank code isn't sent
      {"bob", "pw", "654321", "invalid_code"},
  };
  auto c = client(std::nullopt);
  std::vector<std::string> logged;
  log::set_sink([&](log::Level, std::string_view, std::string_view m) { logged.emplace_back(m); });
  // The filter lets each level and each source through, so the search for secrets below covers
  // debug lines as well.
  log::set_filter([](log::Level, std::string_view) { return true; });
  for (const auto& k : cases) {
    auto r = api::call<LoginResponse>(
        c.req(Method::Post, "/api/v1/auth/login").json(api::login_body(k.user, k.password, "pc", k.code)));
    ASSERT_FALSE(r.has_value()) << k.user;
    EXPECT_EQ(r.error().http_status(), 401) << k.user;
    // All the refusals share status 401, so the code in the error body is what tells a wrong
    // password from a missing or a wrong second factor.
    EXPECT_EQ(r.error().http()->code, k.want_code) << k.user;
    // Error texts are shown and logged, so they may not repeat the password that was typed.
    EXPECT_THAT(r.error().display(), Not(HasSubstr(k.password)));
  }
  // Spaces around the code don't count, so one pasted with blanks still signs in. This success
  // also puts the lines of an accepted sign-in among those searched below.
  auto ok = api::call<LoginResponse>(
      c.req(Method::Post, "/api/v1/auth/login").json(api::login_body("bob", "pw", "pc", " 123456 ")));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_TRUE(ok->token.has_value());
  log::set_sink(nullptr);
  log::set_filter(nullptr);
  // "secret" is the password of the "nobody" case above; "Bearer" would show that an Authorization
  // header had been written to the log.
  for (const auto& line : logged) {
    EXPECT_THAT(line, Not(HasSubstr("secret")));
    EXPECT_THAT(line, Not(HasSubstr("Bearer")));
  }
}

// A missing token isn't a decoding error. The sign-in itself succeeds, and the caller has to test
// `token` before using it.
TEST_F(ClientTest, AServerThatIssuesNoTokenAnswersWithoutOne) {
  server.options().issue_tokens = false;
  auto r = api::call<LoginResponse>(client(std::nullopt)
                                        .req(Method::Post, "/api/v1/auth/login")
                                        .json(api::login_body("ann", "secret", "pc", {})));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(r->token.has_value());
}

TEST_F(ClientTest, ReadsServerInformationAndListingPages) {
  // The server's limit of 2 wins over the 1000 asked for below, so five files come as pages of 2,
  // 2 and 1.
  server.options().page_limit = 2;
  // The files are stored out of order, so the sorted names expected below show that the order
  // holds across page borders too.
  for (const char* name : {"c", "a", "d", "b", "e"})
    server.store().put_file(std::string("/Docs/") + name, name, 7);
  auto c = signed_in();
  auto info = api::call<ServerInfo>(c.req(Method::Get, "/api/v1/info"));
  ASSERT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(info->part_size, 8u * 1024 * 1024);
  EXPECT_TRUE(info->features.quick_transfers);

  std::vector<std::string> names;
  std::optional<std::string> page;
  int pages = 0;
  // The first request carries no page token, and each later one passes on the token of the answer
  // before it. An answer without a token ends the loop; the bound of 10 ends it too if the tokens
  // never stopped.
  do {
    auto req =
        c.req(Method::Get, Client::sync("/api/v1/files")).query("path", "/Docs").query("limit", "1000");
    if (page) req.query("page", *page);
    auto listing = api::call<ListPage>(std::move(req));
    ASSERT_TRUE(listing.has_value()) << listing.error().display();
    EXPECT_EQ(listing->dir.path, "/Docs");
    for (const auto& e : listing->entries) names.push_back(e.name);
    page = listing->next_page;
    ++pages;
  } while (page && pages < 10);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(pages, 3);

  auto log = server.requests_to("/api/v1/files");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].query, "space=sync&path=%2FDocs&limit=1000");
  // The later request repeats all parameters of the first and adds the page token, so folder and
  // limit stay the same through the listing.
  EXPECT_EQ(log[1].query, "space=sync&path=%2FDocs&limit=1000&page=o2");
}

TEST_F(ClientTest, AListingWithoutTheSyncSpaceOrTokenIsRefused) {
  // The token is valid here and only the `space` parameter is missing, so the server answers 400
  // and not 401.
  auto no_space = api::call<ListPage>(signed_in().req(Method::Get, "/api/v1/files").query("path", "/"));
  ASSERT_FALSE(no_space.has_value());
  EXPECT_EQ(no_space.error().http_status(), 400);

  auto wrong_token = api::call<ListPage>(
      client("not-a-token").req(Method::Get, Client::sync("/api/v1/files")).query("path", "/"));
  ASSERT_FALSE(wrong_token.has_value());
  EXPECT_EQ(wrong_token.error().http_status(), 401);
  // An answer from the server is shown by its message alone; the "can't reach the server" opening
  // is kept for network failures.
  EXPECT_EQ(wrong_token.error().display(), "Missing or invalid device token");
}

TEST_F(ClientTest, AnAnswerThatCantBeDecodedIsANetworkFailure) {
  struct Case {
    std::string body;
    std::string deeper;
  };
  // Decoding is strict. Text after a complete object is refused, 1.0 doesn't pass for an integer,
  // and an error object under a success status fails for the missing `user` instead of being read
  // as a refusal.
  const Case cases[] = {
      {"", "parse error"},
      {"not json", "parse error"},
      {R"({"user":{"id":1,"username":"ann"}} x)", "parse error"},
      {R"({"error":{"code":"x","message":"y"}})", "missing field `user`"},
      {R"({"user":{"id":1.0,"username":"ann"}})", "invalid type: floating point `1.0`, expected i64"},
      {"null", "invalid type: null, expected struct Me"},
  };
  auto c = signed_in();
  for (const auto& k : cases) {
    server.inject("GET", "/api/v1/me", Fault::malformed(k.body));
    auto me = api::call<Me>(c.req(Method::Get, "/api/v1/me"));
    ASSERT_FALSE(me.has_value()) << k.body;
    EXPECT_TRUE(me.error().is(ErrorKind::Network)) << k.body;
    const std::string url = server.url() + "/api/v1/me";
    // `root_text` stops before the parser's detail, which is found only in the last cause.
    EXPECT_EQ(me.error().root_text(),
              "can't reach the server: error decoding response body for url (" + url + ")");
    // The causes run from the outside in: index 1 names the failed step and the address, index 2
    // says what was wrong with the body. The count is asserted first because the lines below index
    // into the list.
    ASSERT_EQ(me.error().causes().size(), 3u);
    EXPECT_EQ(me.error().causes()[1], "error decoding response body for url (" + url + ")");
    EXPECT_THAT(me.error().causes()[2], HasSubstr(k.deeper)) << k.body;
  }
}

TEST_F(ClientTest, ARefusedConnectionIsANetworkFailure) {
  std::string url;
  {
    // The server lives only in this block. Its address is kept and used once nothing listens there
    // any more, so the connection is refused.
    fake::FakeServer gone;
    url = gone.url();
  }
  auto c = Client::create(url, token);
  ASSERT_TRUE(c.has_value());
  auto me = api::call<Me>(c->req(Method::Get, "/api/v1/me"));
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(me.error().is(ErrorKind::Network));
  const std::string text = "error sending request for url (" + url + "/api/v1/me)";
  // The text for the failed request appears twice, followed by a deeper cause. Its wording isn't
  // compared, only that something follows the last colon.
  EXPECT_THAT(me.error().display(), StartsWith("can't reach the server: " + text + ": " + text + ": "));
}

// An address typed with a user name and password keeps them out of the error texts, which reach
// the log, the activity list and status.json.
TEST_F(ClientTest, ErrorTextsLeaveOutTheAddressesPassword) {
  std::string gone_url;
  {
    fake::FakeServer gone;
    gone_url = gone.url();
  }
  auto with_password = [](const std::string& url) { return "http://ann:pw-in-url@" + url.substr(7); };
  server.inject("GET", "/api/v1/me", Fault::malformed("<html>"), -1);
  struct Case {
    std::string url;
    const char* what;
  };
  // The two cases fail at different stages, one while connecting and one while decoding, since
  // each stage puts the address into its own text.
  const Case cases[] = {
      {gone_url, "error sending request for url ("},
      {server.url(), "error decoding response body for url ("},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = Client::create(with_password(k.url), token);
    ASSERT_TRUE(c.has_value());
    auto me = api::call<Me>(c->req(Method::Get, "/api/v1/me"));
    ASSERT_FALSE(me.has_value());
    // The address itself must stay readable, with only the user name and password taken out, or
    // the message would no longer say which server failed.
    EXPECT_THAT(me.error().display(), HasSubstr(k.what + k.url + "/api/v1/me)"));
    EXPECT_THAT(me.error().display(), Not(HasSubstr("pw-in-url")));
    EXPECT_THAT(me.error().display(), Not(HasSubstr("ann@")));
  }
}

TEST_F(ClientTest, AServerThatSendsNoHeadFailsAfterTheReadTimeout) {
  server.inject("GET", "/api/v1/me", Fault::stall());
  // The two limits are far apart, so a failure after 300 ms of silence can't come from the connect
  // limit.
  auto c = signed_in({.connect = std::chrono::seconds(5), .read = std::chrono::milliseconds(300)});
  auto me = api::call<Me>(c.req(Method::Get, "/api/v1/me"));
  // The stalled request is let go before the first ASSERT, which could leave the test early.
  server.release_stalls();
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(me.error().is(ErrorKind::Network));
  // Until the head has arrived, a time-out counts as a failure to send the request; once it is
  // there, the failure belongs to the body, as the next test shows.
  EXPECT_THAT(me.error().display(), HasSubstr("error sending request for url ("));
  EXPECT_THAT(me.error().display(), HasSubstr("timed out"));
}

TEST_F(ClientTest, ABodyThatStopsFailsAfterTheReadTimeout) {
  const std::string body = R"({"user":{"id":1,"username":"ann"}})";
  // The head and the first 10 bytes of the body arrive, then the server goes silent, so the
  // time-out strikes while the body is read.
  server.inject("GET", "/api/v1/me", Fault::stall_in_body(body, 10));
  // Long enough that the head comes before the silence counts, on a loaded machine too: a head
  // that comes later fails as a request error instead.
  auto c = signed_in({.connect = std::chrono::seconds(5), .read = std::chrono::seconds(2)});
  auto me = api::call<Me>(c.req(Method::Get, "/api/v1/me"));
  server.release_stalls();
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(me.error().is(ErrorKind::Network));
  EXPECT_THAT(me.error().display(), HasSubstr("request or response body error for url ("));
  EXPECT_THAT(me.error().display(), HasSubstr("timed out"));
}

TEST_F(ClientTest, AConnectionLostInTheBodyIsANetworkFailure) {
  server.inject("GET", "/api/v1/me", Fault::drop_in_body(R"({"user":{"id":1,"username":"ann"}})", 12));
  auto me = api::call<Me>(signed_in().req(Method::Get, "/api/v1/me"));
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(me.error().is(ErrorKind::Network));
  // The loss is reported as a transport failure of the body. Handing the 12 bytes that arrived to
  // the parser would give a misleading decoding error instead.
  EXPECT_THAT(me.error().display(), HasSubstr("request or response body error for url ("));
}

TEST_F(ClientTest, TheReadTimeoutCountsSilenceNotTheWholeAnswer) {
  // 12 pieces 100 ms apart take longer than the read time-out, but no gap comes near it.
  fake::RawServer trickle([](fake::RawConnection& conn) {
    conn.read_head();
    conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string body = R"({"cursor":"abcdefghijkl"})";
    // The 25 bytes of the body go out two at a time, the last one alone. That makes 13 pauses of
    // 100 ms, about 1300 ms in all against a read time-out of 900 ms, while each single gap stays
    // far below it.
    for (std::size_t i = 0; i < body.size(); i += 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto piece = body.substr(i, 2);
      // Chunk sizes are hexadecimal in HTTP. A decimal number serves here because the pieces are
      // one or two bytes long, and digits below ten read the same in both.
      conn.write(std::to_string(piece.size()) + "\r\n" + piece + "\r\n");
    }
    // The chunk of size zero marks the end of the body; without it the client would go on waiting.
    conn.write("0\r\n\r\n");
    conn.hold();
  });
  auto c = Client::create(trickle.url(), std::nullopt,
                          {.connect = std::chrono::seconds(5), .read = std::chrono::milliseconds(900)});
  ASSERT_TRUE(c.has_value());
  auto cursor = api::call<CursorC>(c->req(Method::Get, "/api/v1/changes/latest"));
  ASSERT_TRUE(cursor.has_value()) << cursor.error().display();
  EXPECT_EQ(cursor->cursor, "abcdefghijkl");
}

TEST_F(ClientTest, AnEndlessHeadIsRefused) {
  fake::RawServer endless([](fake::RawConnection& conn) {
    conn.read_head();
    conn.write("HTTP/1.1 200 OK\r\n");
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    // Each line is 1012 bytes long, so about 2 MB of headers are on offer, and the blank line that
    // would end the head never comes. The client has to give up by size.
    for (int i = 0; i < 2000; ++i) conn.write(line);  // stops writing once the client hangs up
  });
  auto c = Client::create(endless.url(), std::nullopt);
  ASSERT_TRUE(c.has_value());
  auto info = api::call<ServerInfo>(c->req(Method::Get, "/api/v1/info"));
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().is(ErrorKind::Network));
  // The head was never complete, so this counts as a failed request and not as a failed body.
  EXPECT_THAT(info.error().display(), HasSubstr("error sending request for url ("));
}

// A body past the caps ends the call instead of growing in memory: a success answer fails, an
// error answer keeps the status and the defaults.
TEST_F(ClientTest, AnEndlessBodyIsCut) {
  struct Case {
    const char* status_line;
    std::size_t cap;
  };
  const Case cases[] = {{"HTTP/1.1 200 OK", api::kJsonBodyCap}, {"HTTP/1.1 500 Internal Server Error", api::kErrorBodyCap}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status_line);
    // The announced length lies 16 MiB past the cap, so the cap is sure to be crossed well before
    // the body would end by itself.
    const std::size_t total = k.cap + (std::size_t{16} << 20);
    fake::RawServer endless([&](fake::RawConnection& conn) {
      conn.read_head();
      conn.write(std::string(k.status_line) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(total) + "\r\n\r\n");
      // Spaces are valid before a JSON value, so a parser would find nothing to object to in them.
      // Only the size can end the call.
      const std::string chunk(std::size_t{1} << 16, ' ');
      for (std::size_t sent = 0; sent < total; sent += chunk.size()) conn.write(chunk);  // until the client hangs up
    });
    auto c = Client::create(endless.url(), std::nullopt);
    ASSERT_TRUE(c.has_value());
    auto info = api::call<ServerInfo>(c->req(Method::Get, "/api/v1/info"));
    ASSERT_FALSE(info.has_value());
    // The cap serves to tell the two cases apart, which works only while the two constants differ.
    if (k.cap == api::kJsonBodyCap) {
      EXPECT_TRUE(info.error().is(ErrorKind::Network));
      EXPECT_THAT(info.error().display(), HasSubstr("the answer is larger than"));
    } else {
      EXPECT_EQ(info.error().http_status(), 500);
      // The body that was cut gives no code or message, so the text is made from the status alone.
      // The caller still learns that the server answered, and with what.
      EXPECT_EQ(info.error().display(), "HTTP 500 Internal Server Error");
    }
  }
}

TEST_F(ClientTest, AnOverallTimeoutOfTheRequestCutsIt) {
  server.inject("GET", "/api/v1/me", Fault::stall());
  // This limit belongs to the one request and runs from its start, whereas the client's read
  // time-out begins anew with each piece of data.
  auto me = api::call<Me>(signed_in().req(Method::Get, "/api/v1/me").timeout(std::chrono::milliseconds(200)));
  server.release_stalls();
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(me.error().is(ErrorKind::Network));
  EXPECT_THAT(me.error().display(), HasSubstr("timed out"));
}

TEST_F(ClientTest, AStopRequestEndsAWaitingRequest) {
  server.inject("GET", "/api/v1/me", Fault::stall());
  std::atomic<bool> stop{false};
  // Stopping from a second thread is needed because `call` blocks this one. Had the flag been set
  // beforehand, the test would show only that a stopped request doesn't start.
  std::thread stopper([&] {
    // Stop once the server holds the request.
    while (server.requests_to("/api/v1/me").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
  });
  // The predicate is asked again while the request waits. It reads a flag that another thread
  // writes, hence the atomic.
  auto me = api::call<Me>(signed_in().req(Method::Get, "/api/v1/me").stop_when([&] { return stop.load(); }));
  stopper.join();
  server.release_stalls();
  ASSERT_FALSE(me.has_value());
  // A stop asked for by the program has a kind of its own, so it isn't taken for a network
  // failure.
  EXPECT_TRUE(me.error().is(ErrorKind::Interrupted));
}

TEST_F(ClientTest, RedirectsWithinTheOriginKeepTheToken) {
  // The location is only a path and is resolved against the address of the request, which keeps
  // scheme, host and port the same.
  server.inject("GET", "/api/v1/old-me", Fault::redirect(307, "/api/v1/me"));
  auto me = api::call<Me>(signed_in().req(Method::Get, "/api/v1/old-me"));
  ASSERT_TRUE(me.has_value()) << me.error().display();
  auto log = server.requests_to("/api/v1/me");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + token);
}

TEST_F(ClientTest, ARedirectToAnotherPortOrHostDoesNotCarryTheToken) {
  fake::FakeServer other;
  other.add_account("ann", "secret");
  struct Case {
    std::string location;
    fake::FakeServer* receiver;
  };
  const Case cases[] = {
      {other.url() + "/api/v1/me", &other},                                           // another port
      {"http://localhost:" + std::to_string(server.port()) + "/api/v1/me", &server},  // another host
  };
  for (const auto& k : cases) {
    server.clear_requests();
    other.clear_requests();
    server.inject("GET", "/api/v1/moved", Fault::redirect(302, k.location));
    auto me = api::call<Me>(signed_in().req(Method::Get, "/api/v1/moved"));
    ASSERT_FALSE(me.has_value()) << k.location;
    // The 401 comes from the receiver, so the redirect was followed, only without the token. In
    // the second case that receiver is the server which knows the token and would have accepted
    // it.
    EXPECT_EQ(me.error().http_status(), 401) << me.error().display();
    auto arrived = k.receiver->requests_to("/api/v1/me");
    ASSERT_EQ(arrived.size(), 1u) << k.location;
    EXPECT_EQ(arrived[0].header_count("Authorization"), 0u) << k.location;
    // Covers whatever else the other server received, not just the account request.
    for (const auto& r : other.requests()) EXPECT_EQ(r.header_count("Authorization"), 0u);
  }
}

// A 307/308 repeats the body: the password and code of a sign-in must not go to another origin.
TEST_F(ClientTest, ARedirectThatWouldCarryTheBodyToAnotherOriginIsNotFollowed) {
  fake::FakeServer other;
  other.add_account("ann", "secret");
  struct Case {
    int status;
    std::string location;
    fake::FakeServer* receiver;
  };
  // Both statuses that keep method and body are tried, along with a change of port, of host, and
  // of host and scheme together.
  const Case cases[] = {
      {307, other.url() + "/api/v1/auth/login", &other},
      {308, other.url() + "/api/v1/auth/login", &other},
      {307, "http://localhost:" + std::to_string(server.port()) + "/api/v1/auth/login", &server},
      // To https, but on another host: no upgrade of this origin.
      {307, "https://localhost:" + std::to_string(other.port()) + "/api/v1/auth/login", &other},
  };
  for (const auto& k : cases) {
    server.clear_requests();
    other.clear_requests();
    server.inject("POST", "/api/v1/auth/sign-in", Fault::redirect(k.status, k.location));
    auto r = api::call<LoginResponse>(client(std::nullopt)
                                          .req(Method::Post, "/api/v1/auth/sign-in")
                                          .json(api::login_body("ann", "secret", "pc", "123456")));
    ASSERT_FALSE(r.has_value()) << k.location;
    // The wording separates a redirect the client declined from an attempt that failed on the way.
    // The https case needs this, as `other` speaks plain HTTP and no handshake with it could
    // succeed.
    EXPECT_THAT(r.error().display(), StartsWith("can't reach the server: error following redirect for url ("));
    EXPECT_TRUE(k.receiver->requests_to("/api/v1/auth/login").empty()) << k.status << " " << k.location;
  }
  // To the same host over https the body goes along: the handshake is reached (and fails here, as
  // no client trusts the test's certificate) instead of the redirect being refused.
  fake::FakeServer::Options secure_options;
  secure_options.tls = true;
  fake::FakeServer secure(secure_options);
  server.inject("POST", "/api/v1/auth/sign-in", Fault::redirect(308, secure.url() + "/api/v1/auth/login"));
  auto upgraded = api::call<LoginResponse>(
      client(std::nullopt).req(Method::Post, "/api/v1/auth/sign-in").json(api::login_body("ann", "secret", "pc", {})));
  ASSERT_FALSE(upgraded.has_value());
  // "error sending request" with an https address shows that the client did try the new address; a
  // declined redirect would read "error following redirect".
  EXPECT_THAT(upgraded.error().display(), StartsWith("can't reach the server: error sending request for url (https://"));
  // Within the origin the body goes along, as the redirect asks.
  server.clear_requests();
  server.inject("POST", "/api/v1/auth/sign-in", Fault::redirect(308, "/api/v1/auth/login"));
  auto same = api::call<LoginResponse>(
      client(std::nullopt).req(Method::Post, "/api/v1/auth/sign-in").json(api::login_body("ann", "secret", "pc", {})));
  // The sign-in can succeed only if user name and password arrived, so the success itself proves
  // that the body was sent again.
  ASSERT_TRUE(same.has_value()) << same.error().display();
}

// Unlike 307 and 308, status 303 asks for the result to be fetched with a GET, so the JSON of the
// POST must be dropped and not sent along.
TEST_F(ClientTest, ASeeOtherRedirectTurnsAPostIntoAGet) {
  server.inject("POST", "/api/v1/do", Fault::redirect(303, "/api/v1/me"));
  auto me = api::call<Me>(signed_in().req(Method::Post, "/api/v1/do").json(nlohmann::json{{"a", 1}}));
  ASSERT_TRUE(me.has_value()) << me.error().display();
  auto log = server.requests_to("/api/v1/me");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].body, "");
}

TEST_F(ClientTest, EndlessRedirectsFail) {
  // The count of -1 keeps the fault in place for each request, so the address goes on pointing to
  // itself.
  server.inject("GET", "/api/v1/loop", Fault::redirect(302, "/api/v1/loop"), -1);
  auto me = api::call<Me>(signed_in().req(Method::Get, "/api/v1/loop"));
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(me.error().is(ErrorKind::Network));
  EXPECT_THAT(me.error().display(), StartsWith("can't reach the server: error following redirect for url ("));
  // Eleven requests are the first one and ten redirects followed; the eleventh answer is a
  // redirect too and ends the call.
  EXPECT_EQ(server.requests_to("/api/v1/loop").size(), 11u);
}

TEST_F(ClientTest, TakesProxiesFromTheEnvironment) {
  const std::string info = R"({"version":"9","partSize":1})";
  // This proxy answers by itself and forwards nothing, so version "9" in the result can only have
  // come from it.
  fake::RawServer proxy([&](fake::RawConnection& conn) {
    conn.read_head();
    conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(info.size()) + "\r\n\r\n" + info);
    conn.hold();
  });
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    // The variable is set before the client is made, so the test holds whether the environment is
    // read at creation or on sending.
    testing::ScopedEnv env(var, proxy.url());
    // Names under .invalid are reserved and never resolve, so a client that ignored the proxy
    // would fail here.
    auto c = Client::create("http://vesk.invalid", token);
    ASSERT_TRUE(c.has_value());
    auto got = api::call<ServerInfo>(c->req(Method::Get, "/api/v1/info"));
    ASSERT_TRUE(got.has_value()) << var << ": " << got.error().display();
    EXPECT_EQ(got->version, "9");
    auto heads = proxy.heads();
    ASSERT_FALSE(heads.empty());
    // A proxy is sent the whole address in the request line, not just the path, as it has to know
    // where to forward the request.
    EXPECT_THAT(heads.back(), StartsWith("GET http://vesk.invalid/api/v1/info HTTP/1.1\r\n")) << var;
  }
}

TEST_F(ClientTest, NoProxyAndOtherSchemesGoDirect) {
  // The proxy reads the head and gives no answer, so a request sent through it by mistake would
  // fail as well as be counted.
  fake::RawServer proxy([](fake::RawConnection& conn) { conn.read_head(); });
  struct Case {
    const char* var;
    const char* no_proxy_var;
  };
  // In the first two cases the proxy applies to the address but the exception list names the
  // server's host. In the third the variable concerns https only, while the server is reached over
  // http.
  const Case cases[] = {{"http_proxy", "no_proxy"}, {"HTTP_PROXY", "NO_PROXY"}, {"HTTPS_PROXY", nullptr}};
  for (const auto& k : cases) {
    testing::ScopedEnv env(k.var, proxy.url());
    // The optional lets the second variable be set under a condition and still last until the end
    // of the round; an object declared inside the `if` would be gone before the request is sent.
    std::optional<testing::ScopedEnv> bypass;
    if (k.no_proxy_var != nullptr) bypass.emplace(k.no_proxy_var, "127.0.0.1");
    auto got = api::call<ServerInfo>(signed_in().req(Method::Get, "/api/v1/info"));
    EXPECT_TRUE(got.has_value()) << k.var;
  }
  EXPECT_EQ(proxy.connections(), 0u);
}

TEST_F(ClientTest, AnUntrustedCertificateIsANetworkFailure) {
  // The handshake gets as far as the certificate, so the TLS settings themselves are accepted.
  api::install_crypto();
  // The second call checks that the setup may be repeated.
  api::install_crypto();
  fake::FakeServer::Options options;
  options.tls = true;
  fake::FakeServer tls(options);
  auto c = Client::create(tls.url(), token);
  ASSERT_TRUE(c.has_value());
  auto info = api::call<ServerInfo>(c->req(Method::Get, "/api/v1/info"));
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().is(ErrorKind::Network));
  EXPECT_THAT(info.error().display(),
              StartsWith("can't reach the server: error sending request for url (https://127.0.0.1:"));
  EXPECT_THAT(info.error().display(), HasSubstr("certificate"));
  // The handshake failed before any HTTP was sent, so neither the request nor the token reached
  // the server.
  EXPECT_TRUE(tls.requests().empty());
}

TEST_F(ClientTest, OffersGzipAndDecodesIt) {
  auto c = signed_in();
  auto r = c.req(Method::Get, "/api/v1/info").send();
  ASSERT_TRUE(r.has_value());
  // The header still names the encoding the answer came in, although `read_all` hands out the
  // decoded text. Callers must not unpack it a second time.
  EXPECT_EQ(r->header("Content-Encoding"), "gzip");
  auto body = r->read_all(api::kJsonBodyCap);
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE(ServerInfo::from_json_text(*body).has_value()) << *body;

  // With "identity" the server leaves the body uncompressed, so the bytes on the wire are those of
  // the content.
  auto plain = c.req(Method::Get, "/api/v1/info").header("Accept-Encoding", "identity").send();
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->header("Content-Encoding").has_value());
}

TEST_F(ClientTest, CopiesShareConnectionsAcrossCallsAndThreads) {
  auto c = signed_in();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(api::call<Me>(c.req(Method::Get, "/api/v1/me")));
  Client copy = c;
  // The thread is joined at once, so the four calls never overlap and a single connection can
  // serve them all. A copy with a pool of its own would show up as a second port.
  std::thread([&] { ASSERT_TRUE(api::call<Me>(copy.req(Method::Get, "/api/v1/me"))); }).join();
  auto log = server.requests();
  ASSERT_EQ(log.size(), 4u);
  for (const auto& r : log) EXPECT_EQ(r.remote_port, log[0].remote_port);

  server.clear_requests();
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy of the client, and all copies draw on the same pool at the same
    // time.
    threads.emplace_back([&, copy = c] {
      for (int i = 0; i < 10; ++i) {
        if (!api::call<Me>(copy.req(Method::Get, "/api/v1/me"))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int> ports;
  for (const auto& r : server.requests()) ports.insert(r.remote_port);
  EXPECT_EQ(server.requests().size(), 60u);
  // Each thread has at most one request open, so six connections are enough for all 60 calls.
  // There may be fewer, when a thread takes over a connection that another has just given back.
  EXPECT_LE(ports.size(), static_cast<std::size_t>(kThreads));
}

TEST_F(ClientTest, StreamsABodyPieceByPiece) {
  const std::string big(3 * 1024 * 1024, 'x');
  server.inject("GET", "/api/v1/blob", Fault::respond(200, big, "application/octet-stream"));
  auto r = signed_in().req(Method::Get, "/api/v1/blob").header("Accept-Encoding", "identity").send();
  ASSERT_TRUE(r.has_value());
  std::size_t total = 0;
  int pieces = 0;
  for (;;) {
    // The result has three outcomes: an error, a piece of data, or a success without a piece,
    // which marks the end of the body.
    auto chunk = r->next_chunk();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().display();
    if (!*chunk) break;
    // The bound is 2 MiB, less than the 3 MiB sent, so a client that gathered the whole body first
    // would fail here.
    EXPECT_LE((*chunk)->size(), std::size_t{1} << 21);  // held data stays bounded
    total += (*chunk)->size();
    ++pieces;
  }
  EXPECT_EQ(total, big.size());
  EXPECT_GT(pieces, 1);

  server.inject("GET", "/api/v1/blob", Fault::respond(200, big, "application/octet-stream"));
  auto again = signed_in().req(Method::Get, "/api/v1/blob").send();
  ASSERT_TRUE(again.has_value());
  // A limit smaller than the body gives an error and not the first 1024 bytes, so a cut body can't
  // be taken for the whole.
  auto all = again->read_all(1024);
  ASSERT_FALSE(all.has_value());
  EXPECT_THAT(all.error().display(), HasSubstr("request or response body error"));
}

// A connection that closes short of the announced length after a piece was read is a failure,
// not the end of the body: a part file cut there would pass for a whole download.
TEST_F(ClientTest, ABodyCutShortAfterAPieceIsAFailureNotItsEnd) {
  // The head announces 64 bytes, of which 12 are sent before the server pauses.
  server.inject("GET", "/api/v1/blob", Fault::stall_in_body(std::string(64, 'x'), 12, 200));
  auto r = signed_in().req(Method::Get, "/api/v1/blob").header("Accept-Encoding", "identity").send();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::string got;
  // The 12 bytes may arrive in more than one piece, so they are collected. Asking for more than
  // that would block until the stall is released.
  while (got.size() < 12) {
    auto piece = r->next_chunk();
    ASSERT_TRUE(piece.has_value()) << piece.error().display();
    ASSERT_TRUE(*piece) << "the body ended after " << got.size() << " bytes";
    got += **piece;
  }
  EXPECT_EQ(got, std::string(12, 'x'));
  // Releasing the stall ends the connection with 52 of the 64 bytes still owed, and only now,
  // after data was already handed out.
  server.release_stalls();
  auto rest = r->next_chunk();
  // An empty success here would mean the end of the body, so the message tells that case, shown as
  // 0 more bytes, from one where further data came.
  ASSERT_FALSE(rest.has_value()) << "the body ended after " << (*rest ? (*rest)->size() : 0) << " more bytes";
  EXPECT_THAT(rest.error().display(), HasSubstr("request or response body error"));
}

}  // namespace
}  // namespace vesk
