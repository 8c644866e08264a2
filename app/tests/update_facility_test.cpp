// The self-updater facility against the fake server over real HTTP: the endpoint's request and
// answers, the download with its minisign check and size cap, and where the token may go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "support/api_support.hpp"
#include "update/updater.hpp"
#include "update_support.hpp"

namespace vesk::update {
namespace {

using ::testing::HasSubstr;
using vesk::testing::MinisignKeys;

// Shared by the tests: a fake server with one account, a token for it and a minisign key pair.
// updater() and found() run against that server with the token, while offer() prepares a package
// and returns its description.
class UpdateFacility : public ::testing::Test {
 protected:
  UpdateFacility() {
    server.add_account("ann", "secret");
    token = server.issue_token("ann");
  }

  Updater updater(Options options = {}) const {
    auto u =
        Updater::create(server.url(), token, Settings{keys.public_key(), true, true}, std::move(options));
    // A helper that returns a value can't use ASSERT, and there is no Updater to hand back after a
    // failure, so it records the reason and ends the process.
    if (!u) {
      ADD_FAILURE() << u.error().display();
      std::abort();
    }
    return std::move(*u);
  }

  // Puts the package on `host` and offers it with its minisign signature.
  nlohmann::json offer(const std::string& version, const std::string& bytes, fake::FakeServer* host = nullptr,
                       bool announce_length = true) {
    host = host != nullptr ? host : &server;
    host->updates().put_package("vesk-sync.tar", bytes, announce_length);
    // Returned but not yet offered: the test passes it to updates().offer(), in some cases after
    // changing a field. The signature covers exactly these bytes, while pqSignature is just
    // carried along; downloads succeed here with this value.
    return {{"version", version},
            {"notes", "Faster and better"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"url", host->url() + "/packages/vesk-sync.tar"},
            {"signature", keys.sign(bytes)},
            {"pqSignature", "AAAA"}};
  }

  // An empty result can mean a failed check or that there was no update; the first of these also
  // adds a test failure with its reason.
  std::optional<Update> found(Options options = {}) const {
    auto r = updater(std::move(options)).check();
    if (!r) {
      ADD_FAILURE() << r.error().display();
      return std::nullopt;
    }
    return std::move(*r);
  }

  // Declared before the server, so it is set up first and goes away after it.
  vesk::testing::NoProxyEnv no_proxy;
  fake::FakeServer server;
  std::string token;
  MinisignKeys keys;
};

TEST_F(UpdateFacility, NoContentIsNoUpdateAndTheRequestIsTheEndpoints) {
  auto u = updater();
  auto r = u.check();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->has_value());

  const auto reqs = server.requests_to("/api/v1/sync/app/update");
  ASSERT_EQ(reqs.size(), 1U);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.query, "platform=linux-x86_64&version=0.11.4&updateKey=2");
  EXPECT_EQ(req.header("Authorization"), "Bearer " + token);
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header_count("User-Agent"), 1U);
  EXPECT_EQ(req.header("User-Agent"), "vesk-sync-updater/" + std::string(app_version()) + " (linux-x86_64)");
  EXPECT_THAT(*req.header("User-Agent"), ::testing::Not(HasSubstr("VeskSync/")));
}

TEST_F(UpdateFacility, EndpointKeepsTheServersPath) {
  EXPECT_EQ(
      endpoint("https://example.org/vesk", "0.11.4"),
      "https://example.org/vesk/api/v1/sync/app/update?platform=linux-x86_64&version=0.11.4&updateKey=2");
  for (const char* bad : {"file:///etc", "ftp://example.org", "not a url"}) {
    auto u = Updater::create(bad, token, Settings{keys.public_key(), true, true});
    ASSERT_FALSE(u) << bad;
    EXPECT_THAT(u.error().display(), HasSubstr("isn't an http or https URL"));
  }
  // The line break in the token would end the Authorization header and start another one, so
  // create refuses it.
  EXPECT_FALSE(Updater::create(server.url(), "tok\r\nX: y", Settings{keys.public_key(), true, true}));
  EXPECT_FALSE(Updater::create(server.url(), token, Settings{keys.public_key(), false, true}));
}

TEST_F(UpdateFacility, AnUpdateKeepsItsVersionNotesAndDescriptionAsSent) {
  // Spacing and key order of the server's text are kept in description_text.
  const std::string text = offer("0.12.0", "package bytes").dump(2);
  server.updates().offer(text);
  auto u = found();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->version(), "0.12.0");
  EXPECT_EQ(u->notes(), "Faster and better");
  EXPECT_EQ(u->pub_date(), "2026-12-01T10:00:00Z");
  EXPECT_EQ(u->description_text(), text);
  ASSERT_NE(u->description().find("pqSignature"), nullptr);
  EXPECT_EQ(u->description().find("pqSignature")->s, "AAAA");
}

TEST_F(UpdateFacility, PlatformsEntryIsPickedAndWithoutNotesThereAreNone) {
  const auto top = offer("0.12.0", "bytes");
  // Has no url or signature at the top level, so both must come from the entry for the running
  // platform.
  nlohmann::json d = {{"version", "1.0.0"},
                      {"platforms",
                       {{"darwin-aarch64", {{"url", "http://127.0.0.1:1/mac"}, {"signature", "x"}}},
                        {"linux-x86_64", {{"url", top["url"]}, {"signature", top["signature"]}}}}}};
  server.updates().offer(d.dump());
  auto u = found();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->package_url(), top["url"]);
  EXPECT_EQ(u->notes(), std::nullopt);
  EXPECT_TRUE(u->download({}, {})) << "the linux entry's signature is used";

  // With the entry gone the check fails rather than reporting no update, although the description
  // still lists another platform.
  d["platforms"].erase("linux-x86_64");
  server.updates().offer(d.dump());
  auto r = updater().check();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), HasSubstr("no package for linux-x86_64"));
}

TEST_F(UpdateFacility, OnlyANewerVersionIsAnUpdate) {
  struct Row {
    const char* version;
    bool update;
  };
  // Compared with 0.11.4: a pre-release ranks below its release, so 0.11.4-rc.1 is older but
  // 0.11.5-beta.1 is newer; build data after the plus sign doesn't count; and numbers compare as
  // numbers, so 0.11.10 is above 0.11.4 though as text it would sort below.
  for (const Row& row : std::vector<Row>{{"0.11.4", false},
                                         {"0.11.3", false},
                                         {"0.10.99", false},
                                         {"0.11.4-rc.1", false},
                                         {"0.11.4+build.7", false},
                                         {"0.11.5-beta.1", true},
                                         {"0.11.10", true},
                                         {"1.0.0", true}}) {
    server.updates().offer(offer(row.version, "bytes").dump());
    auto r = updater().check();
    ASSERT_TRUE(r) << row.version << ": " << r.error().display();
    EXPECT_EQ(r->has_value(), row.update) << row.version;
  }
}

TEST_F(UpdateFacility, ErrorStatusesAndUnreadableDescriptionsFail) {
  server.inject("GET", "/api/v1/sync/app/update",
                fake::Fault::error(500, "internal", "the database is down"));
  auto r = updater().check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().http_status(), 500);
  EXPECT_THAT(r.error().display(), HasSubstr("the database is down"));

  // These cover text that isn't JSON, JSON that isn't an object, a missing version, a version with
  // a leading v, a repeated key, a missing url and signature, and fields of the wrong type. In the
  // last one platforms is an array, which fails even though url and signature are there.
  for (const char* body :
       {"not json", "[1,2]", R"({"notes":"x"})", R"({"version":"v1.0.0","url":"u","signature":"s"})",
        R"({"version":"1.0.0","version":"1.0.1"})", R"({"version":"1.0.0"})",
        R"({"version":"1.0.0","url":5,"signature":"s"})",
        R"({"version":"1.0.0","notes":5,"url":"u","signature":"s"})",
        R"({"version":"1.0.0","platforms":[],"url":"u","signature":"s"})"}) {
    server.updates().offer(body);
    auto bad = updater().check();
    EXPECT_FALSE(bad) << body;
  }

  const std::string revoked = token;
  server.revoke_token(revoked);
  // With nothing on offer a valid token would get a plain no-update answer, so the 401 comes from
  // the revoked token.
  server.updates().offer(std::nullopt);
  auto refused = updater().check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status(), 401);
}

TEST_F(UpdateFacility, AnEndpointThatDoesntAnswerTimesOut) {
  server.inject("GET", "/api/v1/sync/app/update", fake::Fault::stall());
  Options quick;
  quick.timeout = std::chrono::milliseconds(300);
  auto r = updater(quick).check();
  // Must come before the assertion, which leaves the test when it fails and would leave the
  // request stalled at the server.
  server.release_stalls();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), HasSubstr("timed out"));
}

TEST_F(UpdateFacility, DownloadReportsChunksWithTheAnnouncedLength) {
  const std::string bytes(300 * 1024, 'p');
  for (bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "with Content-Length" : "chunked, without it");
    server.updates().offer(offer("0.12.0", bytes, nullptr, announce).dump());
    auto u = found();
    ASSERT_TRUE(u);
    // The chunk sizes have to add up to the whole package, 307,200 bytes, and every call must
    // carry the same total: the length when announced, otherwise none.
    std::uint64_t done = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    int ends = 0;
    auto got = u->download(
        [&](std::size_t n, std::optional<std::uint64_t> total) {
          done += n;
          totals.push_back(total);
        },
        [&] { ++ends; });
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, bytes);
    EXPECT_EQ(done, bytes.size());
    EXPECT_EQ(ends, 1);
    ASSERT_FALSE(totals.empty());
    for (const auto& t : totals)
      EXPECT_EQ(t, announce ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt);
    const auto reqs = server.requests_to("/packages/vesk-sync.tar");
    EXPECT_EQ(reqs.back().header("Accept"), "application/octet-stream");
    // identity asks for the bytes uncompressed, so the count, the announced length and the
    // signature all refer to what is sent.
    EXPECT_EQ(reqs.back().header("Accept-Encoding"), "identity");
    EXPECT_EQ(reqs.back().header("Authorization"), "Bearer " + token)
        << "the server's own origin gets the token";
  }
}

TEST_F(UpdateFacility, ATamperedPackageFailsTheMinisignCheck) {
  auto d = offer("0.12.0", "the signed bytes");
  // Replaces the package after it was signed. Both texts are 16 bytes long, so the length gives
  // nothing away and it takes the signature check to notice.
  server.updates().put_package("vesk-sync.tar", "the served bytes");
  server.updates().offer(d.dump());
  auto u = found();
  ASSERT_TRUE(u);
  auto got = u->download({}, {});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().display(), HasSubstr("doesn't match its minisign signature"));
}

TEST_F(UpdateFacility, ErrorStatusOfTheDownload) {
  auto d = offer("0.12.0", "bytes");
  d["url"] = server.url() + "/packages/missing.tar";
  server.updates().offer(d.dump());
  auto u = found();
  ASSERT_TRUE(u);
  auto got = u->download({}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Download request failed with status: 404 Not Found");
}

TEST_F(UpdateFacility, APackageOverTheCapIsRefused) {
  Options small;
  small.package_cap = 1 << 20;
  // One byte over the cap of 1,048,576. With an announced length the refusal comes before the
  // first chunk; without one the size is known only as bytes arrive, so chunks may be reported
  // first and their number isn't checked.
  const std::string bytes((1 << 20) + 1, 'x');
  for (bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "announced" : "growing");
    server.updates().offer(offer("0.12.0", bytes, nullptr, announce).dump());
    auto u = found(small);
    ASSERT_TRUE(u);
    std::size_t chunks = 0;
    auto got = u->download([&](std::size_t, std::optional<std::uint64_t>) { ++chunks; }, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "the update package is larger than 1 MiB");
    if (announce) {
      EXPECT_EQ(chunks, 0U) << "refused before reading";
    }
  }
  // Exactly the cap is allowed.
  server.updates().offer(offer("0.12.0", bytes.substr(1)).dump());
  // substr(1) drops one byte, which leaves 1,048,576, the cap itself.
  EXPECT_TRUE(found(small)->download({}, {}));
}

TEST_F(UpdateFacility, ThePackageFromAnotherOriginGetsNoToken) {
  // A second server has an address of its own, so a package url built from it lies outside the
  // origin that the updater was created with.
  fake::FakeServer other;
  server.updates().offer(offer("0.12.0", "elsewhere", &other).dump());
  auto u = found();
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->download({}, {}));
  const auto reqs = other.requests_to("/packages/vesk-sync.tar");
  ASSERT_EQ(reqs.size(), 1U);
  EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);

  // Nor does a redirect from the server's own origin to another one.
  auto d = offer("0.12.0", "elsewhere", &other);
  d["url"] = server.url() + "/packages/moved.tar";
  // The first request goes to the server's own origin and gets the token; the one that follows the
  // redirect must go without it.
  server.inject("GET", "/packages/moved.tar",
                fake::Fault::redirect(302, other.url() + "/packages/vesk-sync.tar"));
  server.updates().offer(d.dump());
  other.clear_requests();
  auto moved = found();
  ASSERT_TRUE(moved);
  auto got = moved->download({}, {});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(server.requests_to("/packages/moved.tar").at(0).header("Authorization"), "Bearer " + token);
  ASSERT_EQ(other.requests_to("/packages/vesk-sync.tar").size(), 1U);
  EXPECT_EQ(other.requests_to("/packages/vesk-sync.tar")[0].header("Authorization"), std::nullopt);
}

TEST_F(UpdateFacility, OnlyHttpAddressesAreFetched) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "/packages/relative.tar"}) {
    auto d = offer("0.12.0", "bytes");
    d["url"] = url;
    server.updates().offer(d.dump());
    auto u = found();
    // The check accepts the address as the description gives it; the scheme is looked at when
    // downloading. The relative path isn't completed with the server's address either.
    ASSERT_TRUE(u);
    auto got = u->download({}, {});
    ASSERT_FALSE(got) << url;
    EXPECT_THAT(got.error().display(), HasSubstr("isn't an http or https URL")) << url;
  }
  // A redirect to a file: address is not followed either.
  auto d = offer("0.12.0", "bytes");
  d["url"] = server.url() + "/packages/to-file.tar";
  server.inject("GET", "/packages/to-file.tar", fake::Fault::redirect(302, "file:///etc/passwd"));
  server.updates().offer(d.dump());
  auto got = found()->download({}, {});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().display(), HasSubstr("error following redirect"));
}

}  // namespace
}  // namespace vesk::update
