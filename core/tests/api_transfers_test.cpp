// Transfers over real HTTP against the fake server: resumable downloads into part files, upload
// sessions sent part by part and resumed, single-request uploads, copies and aborts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "api/transfers.hpp"
#include "localfs.hpp"
#include "support/api_support.hpp"
#include "support/scratch_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using fake::Fault;
using testing::ApiFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Bytes that differ at every offset, so that a splice or a shift shows.
std::string pattern(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  // A zero state would stay zero through the shifts and xors below; the added 1 makes seed 0 start
  // at 1.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// A file that can't be opened reads as an empty string, so a test that expects empty content can't
// tell it from a missing file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The stream closes when the function returns, so the bytes are there
// for the next size check, hash or download.
void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

class TransferTest : public ApiFixture {
 protected:
  test::ScratchDir dir;
  Client c = signed_in();

  fs::path path(std::string_view name) const { return dir.root() / name; }

  // Hashes through a file because localfs::sha256_file takes a path. The name "hash-me" is used
  // and removed on each call, so tests can't keep a file of that name. A failed hash gives an
  // empty string, which then shows as a mismatch.
  std::string sha256_of(std::string_view content) const {
    const auto p = dir.root() / "hash-me";
    write_file(p, content);
    auto h = localfs::sha256_file(p);
    fs::remove(p);
    return h.value_or("");
  }
};

// ---- Downloads ------------------------------------------------------------------------------

class DownloadTest : public TransferTest {
 protected:
  // 3145745 bytes: large enough to arrive in several pieces, and 17 past a round size so that the
  // last piece is an odd one.
  const std::string content = pattern(3 * 1024 * 1024 + 17, 1);
  // Members are initialised in the order they are declared, so content has to stay above this line
  // and the scratch folder in the base class.
  Entry file = *server.store().put_file("/S/big.bin", content, 1000);
  fs::path part = path(".big.bin.vesk-part");
  std::vector<std::uint64_t> counts;

  // Starts with an empty list, so counts holds the reports of the latest download only and can be
  // checked after a retry.
  Result<std::string> download(std::optional<std::string_view> etag) {
    counts.clear();
    return c.download(file.id, part, etag, [this](std::uint64_t n) { counts.push_back(n); });
  }
  std::vector<fake::LoggedRequest> content_requests() const {
    return server.requests_to("/api/v1/files/content");
  }
};

TEST_F(DownloadTest, WritesANewPartFileAndReportsTheRunningCount) {
  auto tag = download(file.etag);
  ASSERT_TRUE(tag.has_value()) << tag.error().display();
  EXPECT_EQ(*tag, file.etag);
  EXPECT_EQ(read_file(part), content);
  ASSERT_FALSE(counts.empty());
  // Equal neighbours are allowed; what must not happen is a count that goes back.
  EXPECT_TRUE(std::ranges::is_sorted(counts));
  EXPECT_EQ(counts.back(), content.size());

  auto log = content_requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].param("id"), file.id);
  // A compressed answer would make byte counts and ranges refer to other bytes than those in the
  // part file.
  EXPECT_EQ(log[0].header("Accept-Encoding"), "identity");
  EXPECT_FALSE(log[0].header("Range"));
  EXPECT_FALSE(log[0].header("If-Range"));
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the part file must have mode 0644, like an ordinary new file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(part.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(DownloadTest, ResumesFromThePartFileAfterADroppedConnection) {
  // The part file ends up with 1048581 bytes, so the second request has to ask for
  // "bytes=1048581-".
  const std::size_t cut = 1024 * 1024 + 5;
  server.inject("GET", "/api/v1/files/content", Fault::cut_body(cut));
  auto broken = download(file.etag);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().is(ErrorKind::Network)) << broken.error().display();
  ASSERT_EQ(fs::file_size(part), cut);  // what arrived stays
  EXPECT_EQ(read_file(part), content.substr(0, cut));

  auto tag = download(file.etag);
  ASSERT_TRUE(tag.has_value()) << tag.error().display();
  EXPECT_EQ(*tag, file.etag);
  auto log = content_requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].header("Range"), "bytes=" + std::to_string(cut) + "-");
  // The entry holds the bare tag, while the header needs it in quotes. If-Range makes the server
  // send the whole content when the tag no longer matches, instead of a piece of another version.
  EXPECT_EQ(log[1].header("If-Range"), "\"" + file.etag + "\"");
  EXPECT_EQ(log[1].status, 206);
  ASSERT_FALSE(counts.empty());
  // The reports include the bytes already on disk, so the first one lies above the cut and the
  // last one is the full size.
  EXPECT_GT(counts.front(), cut);
  EXPECT_EQ(counts.back(), content.size());
  EXPECT_EQ(localfs::sha256_file(part).value_or(""), *file.hash);
}

// Every way the server can decline to continue the part file: the download starts over and the
// part file never mixes bytes of two answers.
TEST_F(DownloadTest, StartsOverWheneverTheAnswerDoesntContinueThePartFile) {
  struct Case {
    std::string what;
    // Runs after the server was reset and before the part file is written, and may replace the
    // file on the server.
    std::function<void()> arrange;
    std::string prefix;  // what the part file holds before
    std::vector<int> statuses;
  };
  const std::string stale = pattern(5000, 99);  // bytes of some other version
  // Injects a 206 with the right entity tag, so only the Content-Range can give it away. An empty
  // argument leaves that header out. The body "WRONG" must not reach the part file.
  auto partial = [&](std::string content_range) {
    Fault f = Fault::respond(206, "WRONG", "application/octet-stream");
    f.headers = {{"ETag", "\"" + file.etag + "\""}};
    if (!content_range.empty()) f.headers.emplace_back("Content-Range", std::move(content_range));
    server.inject("GET", "/api/v1/files/content", f);
  };
  // One status means the first answer already carried the whole content. Two mean that the first
  // answer was unusable and a second request was made without a range. A part file with all
  // 3145745 bytes asks for a range starting just past the end, hence the 416, and is fetched again
  // even though its bytes are right.
  const Case cases[] = {
      {"the content changed, so If-Range fails",
       [&] { file = *server.store().put_file("/S/big.bin", content, 2); },
       stale,
       {200}},
      {"the server ignores Range",
       [&] { server.inject("GET", "/api/v1/files/content", Fault::ignore_range()); },
       content.substr(0, 4096),
       {200}},
      {"a weak entity tag never satisfies If-Range",
       [&] { server.options().weak_etags = true; },
       content.substr(0, 4096),
       {200}},
      {"416 for a part file that already holds everything", [] {}, content, {416, 200}},
      {"416 for a part file longer than the content", [] {}, content + "tail", {416, 200}},
      {"206 starting elsewhere",
       [&] { partial("bytes 0-4/" + std::to_string(content.size())); },
       content.substr(0, 4096),
       {206, 200}},
      {"206 without Content-Range", [&] { partial(""); }, content.substr(0, 4096), {206, 200}},
      {"206 with an unreadable Content-Range",
       [&] { partial("bytes x-y/z"); },
       content.substr(0, 4096),
       {206, 200}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    server.clear_requests();
    server.clear_faults();
    // The weak tag row leaves this option set, so it has to be reset before the next row arranges
    // its own case.
    server.options().weak_etags = false;
    // Taken before arrange, because the first row replaces the file and its tag: the download asks
    // with the old tag and must return the new one.
    const std::string asked = file.etag;
    k.arrange();
    write_file(part, k.prefix);
    auto tag = download(asked);
    ASSERT_TRUE(tag.has_value()) << tag.error().display();
    EXPECT_EQ(*tag, file.etag);
    EXPECT_EQ(read_file(part), content);
    auto log = content_requests();
    std::vector<int> statuses;
    for (const auto& r : log) statuses.push_back(r.status);
    EXPECT_EQ(statuses, k.statuses);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().header("Range"), "bytes=" + std::to_string(k.prefix.size()) + "-");
    // When there was a second request it must not carry a range, or it could be declined in the
    // same way again.
    EXPECT_FALSE(log.back().header("Range") && log.size() > 1);
    // Counting starts again from the beginning.
    ASSERT_FALSE(counts.empty());
    // For a part file that was already full, a count that kept the old bytes would start above the
    // size.
    EXPECT_LT(counts.front(), content.size());
    EXPECT_EQ(counts.back(), content.size());
  }
}

TEST_F(DownloadTest, WithoutAnEntityTagThePartFileIsWrittenFromTheStart) {
  // No tag and an empty tag are treated alike. Without a tag nothing ties the bytes on disk to the
  // version on the server, so they are overwritten and no range is asked for.
  for (std::optional<std::string_view> etag :
       {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    server.clear_requests();
    write_file(part, std::string(1000, 'x'));
    auto tag = download(etag);
    ASSERT_TRUE(tag.has_value()) << tag.error().display();
    EXPECT_EQ(read_file(part), content);
    auto log = content_requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].header("Range"));
    EXPECT_FALSE(log[0].header("If-Range"));
    ASSERT_FALSE(counts.empty());
    EXPECT_LT(counts.front(), content.size());
  }
}

TEST_F(DownloadTest, NeverWritesThroughALinkInPlaceOfThePartFile) {
  const auto victim = path("victim");
  write_file(victim, "keep me");
  // Following the link would append to the victim or empty it, depending on the answer. The
  // download has to fail and leave both the link and its target as they were.
  fs::create_symlink(victim, part);
  auto tag = download(file.etag);
  ASSERT_FALSE(tag.has_value());
  EXPECT_TRUE(tag.error().is(ErrorKind::Io)) << tag.error().display();
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(part));

  // A named pipe there doesn't hang the download either.
  fs::remove(part);
  // Opening a pipe for writing normally waits until someone opens it for reading, which nobody
  // does here. This call passes no tag, so the refusal is also tried for a download from the
  // start.
  ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
  auto fifo = download(std::nullopt);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_TRUE(fifo.error().is(ErrorKind::Io));
}

TEST_F(DownloadTest, RefusalsAreHttpErrorsAndLeaveThePartFileAlone) {
  write_file(part, "prefix");
  ASSERT_TRUE(server.store().remove(file.id));
  auto gone = download(file.etag);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().http_status(), 404);
  // The body of the 404 must go into the error and not into the part file, which a later attempt
  // may still continue.
  EXPECT_EQ(read_file(part), "prefix");

  // A 206 for a part file that was removed meanwhile can't be continued.
  fs::remove(part);
  Fault f = Fault::respond(206, "rest", "application/octet-stream");
  // The range fits the four bytes of "rest", so the header is not at fault; the folder of the part
  // file doesn't exist, and the error is therefore Io.
  f.headers = {{"Content-Range", "bytes 0-3/4"}};
  server.inject("GET", "/api/v1/files/content", f);
  auto orphan = c.download(file.id, path("missing-dir") / "part", std::nullopt, {});
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(orphan.error().is(ErrorKind::Io)) << orphan.error().display();
}

// A part file written to by someone else while the server was asked to continue it is not
// continued: the answer's bytes would land after the other writer's.
TEST_F(DownloadTest, APartFileThatGrowsWhileTheAnswerIsAwaitedIsNotContinued) {
  const std::string prefix = content.substr(0, 4096);
  write_file(part, prefix);
  // The delay keeps the answer back long enough for the callback below to run while the download
  // waits.
  server.inject("GET", "/api/v1/files/content", Fault::delay(std::chrono::seconds(20)));
  bool grown = false;
  // Asked between waits for the head: the first time grows the part file, every time lets the
  // held answer go once it is held.
  auto grow_once = [&] {
    if (!grown) {
      grown = true;
      // The temporary stream closes at the end of this statement, so the added bytes are in the
      // file before the answer is let go.
      std::ofstream(part, std::ios::binary | std::ios::app) << "other writer";
    }
    server.release_stalls();
    // Returning true would stop the download, and the test would then see an interruption instead
    // of the changed part file.
    return false;
  };
  auto tag = c.download(file.id, part, file.etag, {}, grow_once);
  ASSERT_TRUE(grown);
  ASSERT_FALSE(tag.has_value());
  // The other writer's bytes stay and nothing of the answer follows them; the file isn't emptied
  // for a new start either.
  EXPECT_EQ(read_file(part), prefix + "other writer");
}

TEST(CleanEtag, TakesOffWeaknessAndQuotes) {
  struct Case {
    std::optional<std::string> header;
    std::string want;
  };
  // Leading W/ marks go first, however many there are, then the quotes at both ends. A lowercase
  // w/ is no mark, so that row loses only its last quote. A tab inside is kept, but a control
  // character such as \x01 or a byte outside ASCII makes the whole result empty, which a download
  // treats as having no tag.
  const Case cases[] = {
      {std::nullopt, ""},           {"\"xyz\"", "xyz"},      {"W/\"xyz\"", "xyz"},
      {"W/W/\"a\"", "a"},           {"\"\"\"b\"\"", "b"},    {"plain", "plain"},
      {"\"a\tb\"", "a\tb"},         {"\"caf\xc3\xa9\"", ""}, {std::string("\"a\x01\""), ""},
      {"w/\"lower\"", "w/\"lower"},
  };
  for (const auto& k : cases) EXPECT_EQ(api::clean_etag(k.header), k.want) << k.header.value_or("<none>");
}

TEST_F(DownloadTest, ReturnsTheCleanedTagOfAWeakAnswer) {
  server.options().weak_etags = true;
  auto tag = download(std::nullopt);
  ASSERT_TRUE(tag.has_value()) << tag.error().display();
  EXPECT_EQ(content_requests().at(0).status, 200);
  EXPECT_EQ(*tag, file.etag);
}

// ---- Upload sessions ------------------------------------------------------------------------

UploadSession session(std::uint64_t part_size, std::uint64_t part_count,
                      std::vector<std::uint64_t> received = {}) {
  // The id is fixed because the geometry functions only calculate and don't ask the server.
  return UploadSession{"u1", part_size, part_count, std::move(received)};
}

TEST(UploadGeometry, SplitsTheFileIntoParts) {
  // Ten bytes in parts of four give 4, 4 and 2: the last part starts at 8 and is cut to what is
  // left.
  const auto s = session(4, 3);
  ASSERT_TRUE(api::check_session(s, 10).has_value());
  EXPECT_EQ(api::part_span(s, 10, 0), (api::PartSpan{0, 4}));
  EXPECT_EQ(api::part_span(s, 10, 1), (api::PartSpan{4, 4}));
  EXPECT_EQ(api::part_span(s, 10, 2), (api::PartSpan{8, 2}));
  // The received numbers may come in any order; the missing ones are worked out from the whole
  // set.
  EXPECT_THAT(api::missing_parts(session(4, 3, {2, 0}), 10).value(), ElementsAre(1u));
  EXPECT_THAT(api::missing_parts(session(4, 3, {0, 1, 2}), 10).value(), ElementsAre());
  // A list of that many parts could never be built, so the session has to be checked before the
  // parts are listed.
  EXPECT_FALSE(api::missing_parts(session(1, ~std::uint64_t{0}), 10).has_value());
}

TEST(UploadGeometry, RefusesASessionThatDoesntFitTheFile) {
  struct Case {
    std::string what;
    UploadSession s;
    std::uint64_t size;
    bool ok;
  };
  // The count must be the size divided by the part size, rounded up: 10 bytes in parts of 4 need
  // 3, so 2 and 4 are refused. An empty file may have no part or one. Numbers start at 0, so part
  // 3 of 3 doesn't exist. The size limit holds even where a single larger part would fit the file
  // exactly.
  const Case cases[] = {
      {"exact", session(4, 3, {0, 2}), 10, true},
      {"one part larger than the file", session(1 << 20, 1), 10, true},
      {"an empty file as no part", session(4, 0), 0, true},
      {"an empty file as one empty part", session(4, 1, {0}), 0, true},
      {"the largest part allowed", session(api::kMaxPartSize, 1), 10, true},
      {"part size 0", session(0, 3), 10, false},
      {"part size 0 for an empty file", session(0, 0), 0, false},
      {"too few parts", session(4, 2), 10, false},
      {"too many parts", session(4, 4), 10, false},
      {"endless parts", session(1, ~std::uint64_t{0}), 10, false},
      {"a part beyond the last received", session(4, 3, {3}), 10, false},
      {"a huge part number received", session(4, 3, {~std::uint64_t{0}}), 10, false},
      {"a part too large for memory", session(api::kMaxPartSize + 1, 1), api::kMaxPartSize + 1, false},
      {"two parts for an empty file", session(4, 2), 0, false},
  };
  for (const auto& k : cases) {
    auto r = api::check_session(k.s, k.size);
    EXPECT_EQ(r.has_value(), k.ok) << k.what;
    if (!r) {
      // The kind is Other and not Http, since the server's answer itself was a success.
      EXPECT_TRUE(r.error().is(ErrorKind::Other)) << k.what;
      EXPECT_THAT(r.error().display(), HasSubstr("upload session")) << k.what;
    }
  }
}

class UploadTest : public TransferTest {
 protected:
  // Sets parts of 65536 bytes and creates the target folder, without which creating a session
  // gives a 404.
  UploadTest() {
    server.options().part_size = 64 * 1024;
    server.store().mkdirs("/Up");
  }

  // Writes the file and gives the spec that places it at /Up/{name}.
  UploadSpec prepare(const std::string& name, const std::string& content) {
    write_file(path(name), content);
    // Size and hash come from the given content, so a test that wants a mismatch changes the spec
    // or the content afterwards.
    return UploadSpec{"/Up", name, content.size(), 1234, "fail", std::nullopt, sha256_of(content)};
  }

  // Lists part numbers in the order of the server's log and keeps repeats, so a part sent twice
  // shows twice.
  std::vector<std::uint64_t> parts_sent(const std::string& id) const {
    std::vector<std::uint64_t> out;
    const std::string prefix = "/api/v1/uploads/" + id + "/parts/";
    for (const auto& r : server.requests()) {
      if (r.method == "PUT" && r.path.starts_with(prefix))
        out.push_back(std::stoull(r.path.substr(prefix.size())));
    }
    return out;
  }
};

TEST_F(UploadTest, SendsEachPartFromItsOffset) {
  // Has to be set before the session is created, because the server writes its part size into the
  // session.
  server.options().part_size = 4;
  auto spec = prepare("ten.txt", "abcdefghij");
  auto s = c.create_upload(spec);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->part_size, 4u);
  EXPECT_EQ(s->part_count, 3u);
  ASSERT_TRUE(api::send_missing_parts(c, *s, path("ten.txt"), 10).has_value());
  // Keyed by path because parts may be sent side by side and reach the log in any order.
  std::map<std::string, std::string> bodies;
  for (const auto& r : server.requests()) {
    if (r.method == "PUT") bodies[r.path] = r.body;
  }
  const std::string base = "/api/v1/uploads/" + s->id + "/parts/";
  EXPECT_EQ(bodies, (std::map<std::string, std::string>{
                        {base + "0", "abcd"}, {base + "1", "efgh"}, {base + "2", "ij"}}));
  auto done = c.complete_upload(s->id);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(done->path, "/Up/ten.txt");
  EXPECT_EQ(done->mtime, 1234);
  EXPECT_EQ(server.store().content(done->id), "abcdefghij");
}

TEST_F(UploadTest, AFailedPartIsResumedAndOnlyTheMissingPartsAreSent) {
  // 328680 bytes make five full parts and a sixth of 1000 bytes.
  const std::string content = pattern(5 * 64 * 1024 + 1000, 7);
  auto spec = prepare("six.bin", content);
  auto s = c.create_upload(spec);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  ASSERT_EQ(s->part_count, 6u);
  server.inject("PUT", "/api/v1/uploads/" + s->id + "/parts/2", Fault::error(500, "internal", "disk full"));

  // One part at a time, so that the failure of part 2 leaves exactly parts 0 and 1 behind.
  api::PartOptions one_by_one;
  one_by_one.in_flight = 1;
  auto first = api::send_missing_parts(c, *s, path("six.bin"), content.size(), one_by_one);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().http_status(), 500);
  EXPECT_THAT(parts_sent(s->id), ElementsAre(0u, 1u, 2u));  // nothing after the failed part

  auto status = c.upload_status(s->id);
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_THAT(status->received_parts, ElementsAre(0u, 1u));
  const auto missing = api::missing_parts(*status, content.size()).value();
  EXPECT_THAT(missing, ElementsAre(2u, 3u, 4u, 5u));

  server.clear_requests();
  // Guards the two values below in case on_part is called from parallel sends.
  std::mutex mu;
  std::vector<std::uint64_t> reported;
  std::uint64_t bytes = 0;
  api::PartOptions options;
  options.on_part = [&](std::uint64_t n, std::uint64_t length) {
    std::lock_guard lock(mu);
    reported.push_back(n);
    bytes += length;
  };
  // Uses the status just fetched and not the session from the start, which doesn't list parts 0
  // and 1 as received and would have them sent again.
  auto second = api::send_missing_parts(c, *status, path("six.bin"), content.size(), options);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_THAT(parts_sent(s->id), UnorderedElementsAreArray(missing));
  EXPECT_THAT(reported, UnorderedElementsAreArray(missing));
  // Parts 2, 3 and 4 are full and part 5 has 1000 bytes, so 197608 bytes are expected.
  std::uint64_t want_bytes = 0;
  for (auto n : missing) want_bytes += api::part_span(*status, content.size(), n).length;
  EXPECT_EQ(bytes, want_bytes);

  auto done = c.complete_upload(s->id);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(done->hash, spec.sha256);
  EXPECT_EQ(server.store().content(done->id), content);
}

TEST_F(UploadTest, AHostileSessionFromTheServerIsRefusedBeforeAnyPart) {
  auto spec = prepare("f.bin", pattern(1000, 3));
  // In turn: a part size of 0, a count far beyond what 1000 bytes need, a part size too large for
  // memory, and a received part 10 where the numbers end at 9.
  const char* hostile[] = {
      R"({"upload":{"id":"u1","partSize":0,"partCount":3,"receivedParts":[]}})",
      R"({"upload":{"id":"u1","partSize":100,"partCount":18446744073709551615,"receivedParts":[]}})",
      R"({"upload":{"id":"u1","partSize":18446744073709551615,"partCount":1,"receivedParts":[]}})",
      R"({"upload":{"id":"u1","partSize":100,"partCount":10,"receivedParts":[10]}})",
  };
  for (const char* body : hostile) {
    server.clear_requests();
    server.inject("GET", "/api/v1/uploads/u1", Fault::respond(200, body));
    auto s = c.upload_status("u1");
    // The record itself is well-formed, so reading it succeeds; the refusal comes from
    // send_missing_parts.
    ASSERT_TRUE(s.has_value()) << s.error().display();
    auto sent = api::send_missing_parts(c, *s, path("f.bin"), 1000);
    ASSERT_FALSE(sent.has_value()) << body;
    EXPECT_TRUE(sent.error().is(ErrorKind::Other)) << body;
    // The one request is the status query, so no part went out.
    EXPECT_EQ(server.requests().size(), 1u) << body;
  }
}

TEST_F(UploadTest, AStopSendsNothing) {
  auto spec = prepare("f.bin", pattern(1000, 3));
  auto s = c.create_upload(spec);
  ASSERT_TRUE(s.has_value());
  // Drops the request that created the session, so the log must stay empty from here on.
  server.clear_requests();
  api::PartOptions options;
  options.stop = [] { return true; };
  auto sent = api::send_missing_parts(c, *s, path("f.bin"), 1000, options);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().is(ErrorKind::Interrupted));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadTest, AnEmptyFileGoesAsOneEmptyPart) {
  auto spec = prepare("empty", "");
  auto s = c.create_upload(spec);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  ASSERT_TRUE(api::send_missing_parts(c, *s, path("empty"), 0).has_value());
  // The server asks for one part even with nothing to send, so one PUT with an empty body is
  // expected.
  EXPECT_THAT(parts_sent(s->id), ElementsAre(0u));
  auto done = c.complete_upload(s->id);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(done->size, 0u);
}

TEST_F(UploadTest, AFileShorterThanItsPartsFailsToRead) {
  write_file(path("short"), "abc");
  // Offset 2 and length 4 would need bytes 2 to 5 of a file that has three. A short read must be
  // an error, because a shortened part would otherwise be sent. The second call ends exactly at
  // the end of the file and succeeds.
  auto r = api::read_part(path("short"), {2, 4});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Io));
  EXPECT_EQ(r.error().display(), "unexpected end of file");
  EXPECT_EQ(api::read_part(path("short"), {1, 2}).value_or(""), "bc");
}

TEST_F(UploadTest, CompletionRefusalsCarryTheirStatus) {
  auto existing = server.store().put_file("/Up/taken.txt", "old", 1);
  struct Case {
    std::string what;
    std::string name;
    std::string content;
    std::optional<std::string> if_match;
    bool wrong_hash;
    bool abort_first;
    int status;
  };
  // The two rows for the taken name differ only in if_match: without a tag the name is in conflict
  // (409), with an outdated tag the condition fails (412).
  const Case cases[] = {
      {"the content doesn't match its hash", "a.txt", "abc", std::nullopt, true, false, 422},
      {"the name is taken", "taken.txt", "new", std::nullopt, false, false, 409},
      {"the file changed on the server", "taken.txt", "new", std::string("stale"), false, false, 412},
      {"the session is gone", "b.txt", "abc", std::nullopt, false, true, 404},
  };
  for (const auto& k : cases) {
    auto spec = prepare(k.name, k.content);
    spec.if_match = k.if_match;
    if (k.wrong_hash) spec.sha256 = std::string(64, '0');
    auto s = c.create_upload(spec);
    ASSERT_TRUE(s.has_value()) << k.what;
    // The parts are accepted in every row, so the refusal can only come from completing the
    // upload.
    ASSERT_TRUE(api::send_missing_parts(c, *s, path(k.name), k.content.size()).has_value()) << k.what;
    if (k.abort_first) {
      ASSERT_TRUE(c.abort_upload(s->id).has_value());
    }
    auto done = c.complete_upload(s->id);
    ASSERT_FALSE(done.has_value()) << k.what;
    EXPECT_EQ(done.error().http_status(), k.status) << k.what;
  }
  EXPECT_EQ(server.store().content(existing->id), "old");

  // With the right entity tag the new version replaces the old one.
  auto spec = prepare("taken.txt", "new");
  spec.if_match = existing->etag;
  auto s = c.create_upload(spec);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(api::send_missing_parts(c, *s, path("taken.txt"), 3).has_value());
  auto done = c.complete_upload(s->id);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  // The entry keeps its id and gets a new tag: it was replaced, not deleted and created again.
  EXPECT_EQ(done->id, existing->id);
  EXPECT_NE(done->etag, existing->etag);
}

TEST_F(UploadTest, CreatingIntoAMissingFolderIs404) {
  auto spec = prepare("f.txt", "abc");
  spec.parent_path = "/Nowhere";
  auto s = c.create_upload(spec);
  // The refusal comes when the session is created, before any content is sent.
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().http_status(), 404);
}

TEST_F(UploadTest, AbortingTwiceSucceedsBothTimes) {
  auto s = c.create_upload(prepare("f.txt", "abc"));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(c.abort_upload(s->id).has_value());
  // The server answers this one with 404, which the client takes as success because the session is
  // gone either way.
  ASSERT_TRUE(c.abort_upload(s->id).has_value());
  auto log = server.requests_to("/api/v1/uploads/" + s->id);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[1].status, 404);
  EXPECT_EQ(server.book().upload_count(), 0u);

  // Only the 404 is forgiven; another failure still reaches the caller.
  server.inject("DELETE", "/api/v1/uploads/u9", Fault::error(500, "internal", "boom"));
  EXPECT_EQ(c.abort_upload("u9").error().http_status(), 500);
}

TEST_F(UploadTest, ASingleRequestPlacesTheFile) {
  const std::string content = pattern(1000, 5);
  auto spec = prepare("one.bin", content);
  auto placed = c.simple_upload(spec, content);
  ASSERT_TRUE(placed.has_value()) << placed.error().display();
  EXPECT_EQ(placed->path, "/Up/one.bin");
  EXPECT_EQ(placed->hash, spec.sha256);
  EXPECT_EQ(server.store().content(placed->id), content);

  spec.name = "two.bin";
  // The size is the same and only the bytes differ from the hash in the spec, so the hash is what
  // gives the 422.
  auto corrupt = c.simple_upload(spec, pattern(1000, 6));
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().http_status(), 422);
}

TEST_F(UploadTest, CopiesContentTheServerHoldsWithoutSendingIt) {
  const std::string content = pattern(5000, 8);
  auto held = server.store().put_file("/Elsewhere/orig.bin", content, 1);
  auto spec = prepare("copy.bin", content);
  auto copied = c.copy(spec);
  // There are two layers: the Result tells whether the request worked, and the optional inside it
  // whether the server had the content.
  ASSERT_TRUE(copied.has_value()) << copied.error().display();
  ASSERT_TRUE(copied->has_value());
  EXPECT_EQ((*copied)->path, "/Up/copy.bin");
  EXPECT_NE((*copied)->id, held->id);
  EXPECT_EQ(server.store().content((*copied)->id), content);
  auto log = server.requests_to("/api/v1/uploads/copy");
  ASSERT_EQ(log.size(), 1u);
  // The request carries just the spec, so no file content was sent.
  EXPECT_EQ(log[0].body, spec.to_json().dump());

  auto unknown = prepare("other.bin", "not on the server");
  auto none = c.copy(unknown);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(server.store().stat("/Up/other.bin"));

  // Other refusals stay errors: here the name is already taken.
  auto taken = c.copy(spec);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().http_status(), 409);
  // The code decides, not the status.
  server.inject("POST", "/api/v1/uploads/copy", Fault::error(410, "content_not_found", "gone"));
  auto by_code = c.copy(spec);
  ASSERT_TRUE(by_code.has_value());
  EXPECT_FALSE(by_code->has_value());
}

}  // namespace
}  // namespace vesk
