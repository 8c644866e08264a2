// Uploads through the real engine against the fake server: server-side copies, single requests,
// multipart uploads in the pool and in the pass, completion and its refusals, a failed part that
// resumes, a storm of server errors, and the byte counts they leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "engine/actions/jobs.hpp"
#include "support/transfer_fixture.hpp"

namespace vesk::testing {
namespace {

constexpr std::uint64_t kPart = 64 * 1024;

std::string content_of(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 31) % 199);
  return s;
}

struct UploadTest : TransferFixture {
  void SetUp() override {
    server.options().part_size = kPart;
    TransferFixture::SetUp();
    server.store().mkdirs("/sync/up");
  }

  void show_progress() {
    Progress p;
    p.pair = pc().id;
    eng().progress_tx.replace(p);
  }
  std::uint64_t moving() { return eng().progress_tx.get().value().bytes_moving; }

  // Sends rel in the pass as checked against v: "sent", "not ready: {reason}" or the failure.
  std::string send_in_pass(const std::string& rel, const Gathered& v, std::optional<std::string> hash) {
    auto checked = eng().upload_check(pc(), rel, v);
    if (!checked) return "not checked: " + checked.error();
    auto sent = eng().upload(pc(), rel, *checked, "fail", std::nullopt, std::move(hash));
    if (sent) return "sent";
    if (const auto* wait = std::get_if<Outcome::NotReady>(&sent.error().value)) return "not ready: " + wait->reason;
    return "failed: " + std::get<Outcome::Failed>(sent.error().value).error.display();
  }

  // A view where the scan didn't hash rel (size bytes, modified at mtime): its upload is carried
  // out in the pass, which hashes the file itself.
  static Gathered unhashed(const std::string& rel, std::uint64_t size, std::int64_t mtime = kOldMs) {
    return Gathered::create({}, {LocalItem{rel, std::nullopt, std::nullopt, size, mtime, false}}, {}, {});
  }

  std::optional<std::string> on_server(std::string_view rel) {
    auto e = server.store().stat("/sync/" + std::string(rel));
    if (!e) return std::nullopt;
    return server.store().content(e->id);
  }

  // The part numbers whose requests the server answered with success since the log was cleared.
  std::multiset<std::string> parts_sent() {
    std::multiset<std::string> out;
    for (const auto& r : server.requests())
      if (r.method == "PUT" && r.path.find("/parts/") != std::string::npos && r.status == 200)
        out.insert(r.path.substr(r.path.rfind('/') + 1));
    return out;
  }
};

// ---- The ways a file reaches the server -------------------------------------------------------

TEST_F(UploadTest, EveryPathPlacesTheFileAndRecordsIt) {
  struct Case {
    const char* name;
    std::size_t size;
    bool known;       // the engine believes the server holds the content
    bool on_server;   // it really does
    bool scan_hash;   // the scan hashed the file (else the pass carries the upload out)
    const char* request;
    const char* text;
  };
  const Case cases[] = {
      {"server-side copy", 100 * 1024, true, true, true, "/api/v1/uploads/copy",
       "Uploaded (the server already had it, so it was copied there)"},
      {"single request", 1000, false, false, true, "/api/v1/uploads/simple", "Uploaded"},
      {"an empty file in a single request", 0, false, false, true, "/api/v1/uploads/simple", "Uploaded"},
      {"multipart in the pool", 5 * kPart - 100, false, false, true, "/api/v1/uploads", "Uploaded"},
      {"multipart in the pass", 5 * kPart - 100, false, false, false, "/api/v1/uploads", "Uploaded"},
      {"known, but the server lacks it", 100 * 1024, true, false, true, "/api/v1/uploads", "Uploaded"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "up/f" + std::to_string(n) + ".bin";
    const std::string body = content_of(c.size, static_cast<char>('a' + n++));
    write_local(rel, body);
    Gathered v = view();
    const std::string hash = *v.local(rel)->hash;
    if (c.on_server) server.store().put_file("/elsewhere/" + rel, body, kOldMs);
    eng().known_hashes.clear();
    if (c.known) eng().known_hashes.insert(hash);
    if (!c.scan_hash) v = unhashed(rel, c.size);
    server.clear_requests();
    show_progress();

    ASSERT_TRUE(run({upload(rel)}, v));
    EXPECT_FALSE(waiting(rel)) << last_activity(rel);
    ASSERT_TRUE(on_server(rel));
    EXPECT_TRUE(*on_server(rel) == body);
    EXPECT_FALSE(server.requests_to(c.request).empty());
    EXPECT_EQ(last_activity(rel), std::string("up: ") + c.text);
    EXPECT_FALSE(eng().state.upload_get(pc().id, rel));
    auto row = eng().state.base_get(pc().id, rel);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->hash, hash);
    EXPECT_EQ(row->size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(row->mtime, kOldMs);
    EXPECT_EQ(moving(), 0u);
    EXPECT_FALSE(eng().transfer_tx.get());
  }
  EXPECT_EQ(eng().uploads, std::size(cases));
}

TEST_F(UploadTest, AReplacedFileSaysUploadedChanges) {
  Entry old = put_server("up/a.txt", "old");
  write_local("up/a.txt", "newer");
  ASSERT_TRUE(run({upload("up/a.txt", old.id, old.etag)}, view()));
  EXPECT_EQ(last_activity("up/a.txt"), "up: Uploaded changes");
  EXPECT_EQ(*on_server("up/a.txt"), "newer");
}

// A file new here meets one another device put at its name after the listing: the server must
// refuse the upload rather than replace that file, whichever way the upload goes.
TEST_F(UploadTest, ANewFileNeverReplacesOneMadeOnTheServerMeanwhile) {
  struct Case {
    const char* name;
    bool scan_hash;  // the scan hashed the file (else the pass carries the upload out)
  };
  const Case cases[] = {{"in the pool", true}, {"in the pass", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "up/n" + std::to_string(n++) + ".bin";
    write_local(rel, content_of(2 * kPart, 'n'));
    Gathered v = view();
    if (!c.scan_hash) v = unhashed(rel, 2 * kPart);
    server.store().put_file("/sync/" + rel, "theirs", kOldMs);

    ASSERT_TRUE(run({upload(rel)}, v));
    EXPECT_TRUE(waiting(rel)) << last_activity(rel);
    EXPECT_EQ(on_server(rel), "theirs");
    EXPECT_FALSE(eng().state.base_get(pc().id, rel));
  }
}

TEST_F(UploadTest, AFileChangedBeforeItsSingleRequestIsNotSent) {
  struct Case {
    const char* name;
    std::function<void(UploadTest&)> change;
    const char* reason;
  };
  const Case cases[] = {
      {"edited", [](UploadTest& t) { t.write_local("up/s.txt", "edited!", kOldMs + 1000); }, "changed while syncing"},
      {"grown", [](UploadTest& t) { t.write_local("up/s.txt", "grown, same time"); }, "changed while syncing"},
      {"deleted", [](UploadTest& t) { std::filesystem::remove(t.local("up/s.txt")); }, "vanished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_local("up/s.txt", "first");
    Gathered v = view();
    Action a = upload("up/s.txt");
    Dispatched d = eng().dispatch(pc(), a, v);
    auto* pooled = d.as<Dispatched::Pooled>();
    ASSERT_TRUE(pooled);
    c.change(*this);
    server.clear_requests();
    std::atomic<std::uint64_t> bytes{0};
    auto got = engine::run_job(pooled->job, eng().api, bytes);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->as<Fetched::NotReady>());
    EXPECT_EQ(got->as<Fetched::NotReady>()->reason, c.reason);
    EXPECT_TRUE(server.requests_to("/api/v1/uploads/simple").empty());
  }
}

// Between the check and the session the file may be cut short by an editor that writes it next, or
// removed: no session is opened for that view under the hash of the checked one. Without the
// scan's hash the file is read here, and an edit landing then is the same wait, not a failure.
TEST_F(UploadTest, NoSessionForAFileChangedSinceItsCheck) {
  const auto cut_short = [](const std::filesystem::path& p) { std::filesystem::resize_file(p, kPart); };
  const auto removed = [](const std::filesystem::path& p) { std::filesystem::remove(p); };
  struct Case {
    const char* name;
    bool scan_hash;  // false: hashed by the upload itself, the edit landing before that read
    std::function<void(const std::filesystem::path&)> edit;
  };
  const Case cases[] = {{"with the scan's hash, cut short", true, cut_short},
                        {"hashed here, cut short", false, cut_short},
                        {"with the scan's hash, removed", true, removed},
                        {"hashed here, removed", false, removed}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "up/torn" + std::to_string(n++) + ".bin";
    write_local(rel, content_of(2 * kPart, 't'));
    const Gathered v = view();
    auto checked = eng().upload_check(pc(), rel, v);
    ASSERT_TRUE(checked) << checked.error();
    std::optional<std::string> hash;
    if (c.scan_hash) {
      hash = v.local(rel)->hash;
      c.edit(local(rel));
    } else {
      eng().before_hash = [&](std::string_view) { c.edit(local(rel)); };
    }
    server.clear_requests();

    auto sent = eng().upload(pc(), rel, *checked, "fail", std::nullopt, hash);
    eng().before_hash = nullptr;
    ASSERT_FALSE(sent);
    const auto* wait = std::get_if<Outcome::NotReady>(&sent.error().value);
    ASSERT_TRUE(wait) << (std::holds_alternative<Outcome::Failed>(sent.error().value)
                              ? std::get<Outcome::Failed>(sent.error().value).error.display()
                              : "");
    EXPECT_EQ(wait->reason, "changed while syncing");
    EXPECT_TRUE(server.requests_to("/api/v1/uploads").empty());
    EXPECT_FALSE(eng().state.upload_get(pc().id, rel));
  }
}

// A file edited while its parts go up is not completed, in the pass or in the pool: the session
// is dropped on the server (and here) and the next pass sends the file as it is then. A file cut
// short makes the later parts' reads come up short, and a removed one makes them fail to open:
// that is the same edit, not a failure.
TEST_F(UploadTest, AFileEditedWhileItsPartsGoUpIsNotCompleted) {
  struct Case {
    const char* name;
    // Sends the checked file; gives "sent", "not ready: {reason}" or the failure.
    std::function<std::string(UploadTest&, const std::string&, const Gathered&)> send;
  };
  const Case cases[] = {
      {"in the pass",
       [](UploadTest& t, const std::string& rel, const Gathered& v) {
         return t.send_in_pass(rel, v, v.local(rel)->hash);
       }},
      {"in the pool",
       [](UploadTest& t, const std::string& rel, const Gathered& v) -> std::string {
         Dispatched d = t.eng().dispatch(t.pc(), upload(rel), v);
         auto* pooled = d.as<Dispatched::Pooled>();
         if (!pooled) return "not pooled";
         std::atomic<std::uint64_t> bytes{0};
         auto got = engine::run_job(pooled->job, t.eng().api, bytes);
         if (!got) return "failed: " + got.error().display();
         if (const auto* wait = got->as<Fetched::NotReady>()) return "not ready: " + wait->reason;
         return "sent";
       }},
  };
  struct Edit {
    const char* name;
    std::uint64_t size;  // more parts than go up at once leaves some to read after the edit
    std::optional<std::uint64_t> edited_size;  // none: removed
  };
  const Edit edits[] = {
      {"rewritten", 3 * kPart, 3 * kPart},
      {"cut short", 5 * kPart, kPart / 2},
      {"removed", 5 * kPart, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) for (const auto& edit : edits) {
    SCOPED_TRACE(std::string(c.name) + ", " + edit.name);
    const std::string rel = "up/edited" + std::to_string(n++) + ".bin";
    write_local(rel, content_of(edit.size, 'e'));
    const Gathered v = view();
    server.clear_requests();
    server.inject_matching("PUT", "/api/v1/uploads/[^/]+/parts/[0-9]+", fake::Fault::delay(std::chrono::seconds(60)));

    std::string result;
    std::thread up([&] { result = c.send(*this, rel, v); });
    const bool part_sent = eventually(
        [&] {
          const auto log = server.requests();
          return std::ranges::any_of(log, [](const auto& r) { return r.path.find("/parts/") != std::string::npos; });
        },
        "the first part");
    if (edit.edited_size) write_local(rel, content_of(*edit.edited_size, 'E'), kOldMs + 1000);
    else std::filesystem::remove(local(rel));
    server.release_stalls();
    up.join();
    server.clear_faults();
    ASSERT_TRUE(part_sent);

    EXPECT_EQ(result, "not ready: changed while uploading");
    EXPECT_FALSE(eng().state.upload_get(pc().id, rel));
    const auto log = server.requests();
    EXPECT_TRUE(std::ranges::any_of(log, [](const auto& r) { return r.method == "DELETE"; })) << "session aborted";
    EXPECT_FALSE(on_server(rel));
  }
}

// Without the scan's hash the pass reads the file itself: an edit landing between its metadata
// and its content waits for the next pass, which sends the file as it is then.
TEST_F(UploadTest, AFileEditedAsThePassHashesItWaits) {
  const std::string rel = "up/hashed-here.bin";
  write_local(rel, content_of(3 * kPart, 'h'));
  const Gathered unscanned = Gathered::create({}, {}, {}, {});
  auto send = [&] { return send_in_pass(rel, unscanned, std::nullopt); };
  server.clear_requests();
  eng().before_hash = [&](std::string_view r) { write_local(r, content_of(3 * kPart, 'H'), kOldMs + 1000); };
  EXPECT_EQ(send(), "not ready: changed while syncing");
  EXPECT_TRUE(server.requests().empty()) << "no session for a file read while edited";
  EXPECT_FALSE(eng().state.upload_get(pc().id, rel));

  eng().before_hash = nullptr;
  EXPECT_EQ(send(), "sent");
  auto row = eng().state.upload_get(pc().id, rel);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->hash, localfs::sha256_file(pc().local_path, rel).value_or("")) << "the edited file goes up";
}

// ---- Completion refused -----------------------------------------------------------------------

TEST_F(UploadTest, CompletionRefusals) {
  struct Case {
    const char* name;
    int status;
    bool pooled;
    bool aborted;
    bool wakes;
  };
  const Case cases[] = {
      {"409 in the pass", 409, false, true, true},
      {"422 in the pool", 422, true, true, true},
      {"404 (the session is gone)", 404, false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "up/r" + std::to_string(n++) + ".bin";
    write_local(rel, content_of(2 * kPart, 'r'));
    Gathered v = view();
    if (!c.pooled) v = unhashed(rel, 2 * kPart);
    server.inject_matching("POST", "/api/v1/uploads/[^/]+/complete",
                           fake::Fault::error(c.status, "refused", "the server said no"));
    server.clear_requests();
    eng().wake = false;
    ASSERT_TRUE(run({upload(rel)}, v));
    EXPECT_EQ(last_activity(rel), "info: Waiting: the server said no");
    EXPECT_FALSE(eng().state.upload_get(pc().id, rel));
    EXPECT_EQ(eng().wake, c.wakes);
    bool deleted = false;
    for (const auto& r : server.requests())
      if (r.method == "DELETE" && r.path.starts_with("/api/v1/uploads/")) deleted = true;
    EXPECT_EQ(deleted, c.aborted);
    EXPECT_FALSE(on_server(rel));
  }
}

// An edit that kept the file's size and time leaves the remembered hash of the old content: the
// server refuses the content as unlike it, and the next try must hash the file again rather
// than send that hash, and be refused, for ever.
TEST_F(UploadTest, AContentTheServerFindsUnlikeItsHashIsHashedAgain) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  // A multipart upload is completed in the pass, a single request in the pool.
  const Case cases[] = {
      {"a single request", 1000},
      {"a multipart upload", 3 * kPart},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "up/s" + std::to_string(n) + ".bin";
    const std::string before = content_of(c.size, static_cast<char>('A' + n));
    const std::string now = content_of(c.size, static_cast<char>('a' + n++));
    write_local(rel, now);
    std::string old_hash(64, '0');
    {
      // The hash the file had before the edit, remembered for its size and time.
      write_local(rel, before);
      auto h = localfs::sha256_file(pc().local_path, rel);
      ASSERT_TRUE(h);
      old_hash = *h;
      write_local(rel, now);
    }
    const auto size = static_cast<std::int64_t>(c.size);
    ASSERT_TRUE(eng().state.hash_put(pc().id, rel, size, kOldMs, old_hash));
    const Gathered v = Gathered::create(
        {}, {LocalItem{rel, std::nullopt, old_hash, c.size, kOldMs, false}}, {},
        {});
    ASSERT_TRUE(run({upload(rel)}, v));
    EXPECT_FALSE(on_server(rel));
    EXPECT_TRUE(waiting(rel));
    EXPECT_FALSE(eng().state.hash_get(pc().id, rel, size, kOldMs)) << "the remembered hash is forgotten";
  }
}

TEST_F(UploadTest, ACompletionAnswered412ReportsAConflict) {
  struct Case {
    const char* name;
    std::size_t size;
    const char* first_request;  // the refused placement before the report
  };
  const Case cases[] = {
      {"a single request in the pool, then a session in the pass", 1000, "/api/v1/uploads/simple"},
      {"a multipart upload in the pool", 3 * kPart, "/api/v1/uploads"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "up/c" + std::to_string(n) + ".bin";
    const std::string mine = content_of(c.size, static_cast<char>('k' + n++));
    // Synced at the first version; another device then wrote a second one.
    const Entry first = put_server(rel, "first version");
    ASSERT_TRUE(synced_at(rel, first));
    put_server(rel, "their version");
    write_local(rel, mine);
    server.clear_requests();

    ASSERT_TRUE(run({upload(rel, first.id, first.etag)}, view()));
    EXPECT_EQ(last_activity(rel), "conflict: Changed here and on the server: resolve it in Vesk");
    EXPECT_FALSE(server.requests_to(c.first_request).empty());
    EXPECT_TRUE(*on_server(rel) == "their version");
    // The session stays open on the server, named in the report, and the row carries the conflict.
    auto stored = eng().state.base_get(pc().id, rel);
    ASSERT_TRUE(stored && stored->conflict_id);
    const auto conflicts = server.book().conflicts();
    auto it = std::ranges::find_if(conflicts, [&](const fake::ConflictRecord& r) { return r.id == *stored->conflict_id; });
    ASSERT_NE(it, conflicts.end());
    EXPECT_EQ(it->item_id, first.id);
    EXPECT_FALSE(it->resolution);
    EXPECT_FALSE(eng().state.upload_get(pc().id, rel));
    EXPECT_FALSE(waiting(rel));
  }
}

// A refused completion whose item is gone by the report: the session that names the item is
// dropped, so the next pass starts a new one instead of being refused for ever.
TEST_F(UploadTest, AConflictReportForAGoneItemDropsTheSession) {
  const std::string rel = "up/gone.bin";
  const Entry first = put_server(rel, "first version");
  ASSERT_TRUE(synced_at(rel, first));
  put_server(rel, "their version");
  write_local(rel, content_of(3 * kPart, 'g'));
  server.inject("POST", "/api/v1/sync/conflicts", fake::Fault::error(404, "not_found", "no such item"));

  ASSERT_TRUE(run({upload(rel, first.id, first.etag)}, view()));
  EXPECT_FALSE(eng().state.upload_get(pc().id, rel));
  EXPECT_FALSE(eng().state.base_get(pc().id, rel)->conflict_id);
  EXPECT_EQ(eng().pairs[0].scopes, std::vector<Scope>{Scope::file(rel)});
}

TEST_F(UploadTest, ACreatedSessionIntoAMissingFolderWaits) {
  for (bool pooled : {true, false}) {
    SCOPED_TRACE(pooled ? "pooled" : "in the pass");
    const std::string rel = pooled ? "gone1/a.bin" : "gone2/a.bin";
    write_local(rel, content_of(2 * kPart, 'm'));
    Gathered v = view();
    if (!pooled) v = unhashed(rel, 2 * kPart);
    eng().wake = false;
    ASSERT_TRUE(run({upload(rel)}, v));
    EXPECT_EQ(last_activity(rel), "info: Waiting: the folder is missing on the server");
    EXPECT_EQ(eng().wake, pooled);
  }
}

// ---- Resuming ---------------------------------------------------------------------------------

TEST_F(UploadTest, AFailedPartResumesWithOnlyTheMissingParts) {
  const std::string body = content_of(5 * kPart - 100, 'p');
  write_local("up/big.bin", body);
  Gathered v = view();
  show_progress();
  server.inject_matching("PUT", "/api/v1/uploads/[^/]+/parts/2", fake::Fault::error(500, "boom", "part lost"));
  ASSERT_TRUE(run({upload("up/big.bin")}, v));
  EXPECT_EQ(moving(), 0u);
  EXPECT_EQ(last_activity("up/big.bin"), "info: Waiting: part lost");
  auto stored = eng().state.upload_get(pc().id, "up/big.bin");
  ASSERT_TRUE(stored);
  const auto first = parts_sent();
  EXPECT_EQ(first.count("2"), 0u);

  // The next try resumes the stored session; the Transfer starts at what the server holds.
  std::uint64_t held = 0;
  for (const auto& p : first) held += std::stoull(p) == 4 ? (5 * kPart - 100) - 4 * kPart : kPart;
  server.clear_requests();
  server.inject_matching("PUT", "/api/v1/uploads/[^/]+/parts/2", fake::Fault::stall());
  std::thread t([&] { (void)run({upload("up/big.bin")}, v); });
  eventually([&] { return server.requests_to("/api/v1/uploads/" + stored->upload_id + "/parts/2").size() == 1; },
             "the stalled part");
  auto shown = eng().transfer_tx.get();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->rel, "up/big.bin");
  EXPECT_TRUE(shown->upload);
  EXPECT_GE(shown->done, held);
  server.release_stalls();
  t.join();
  EXPECT_EQ(moving(), 0u);
  EXPECT_EQ(eng().state.upload_get(pc().id, "up/big.bin")->upload_id, stored->upload_id);

  server.clear_requests();
  eng().retries.clear();
  ASSERT_TRUE(run({upload("up/big.bin")}, v));
  std::multiset<std::string> all = first;
  for (const auto& p : parts_sent()) {
    EXPECT_EQ(all.count(p), 0u) << "part " << p << " sent again";
    all.insert(p);
  }
  EXPECT_EQ(last_activity("up/big.bin"), "up: Uploaded");
  EXPECT_TRUE(*on_server("up/big.bin") == body);
  EXPECT_EQ(moving(), 0u);
  EXPECT_FALSE(eng().transfer_tx.get());
}

// A stored session holds parts of the content it was made for: after an edit that keeps the
// size, the next try starts a new one, in the pool and in the pass.
TEST_F(UploadTest, AnEditKeepingTheSizeStartsANewSession) {
  for (const bool in_pass : {false, true}) {
    SCOPED_TRACE(in_pass ? "in the pass" : "in the pool");
    const std::string rel = in_pass ? "up/pass.bin" : "up/pool.bin";
    write_local(rel, content_of(5 * kPart - 100, 'o'));
    server.inject_matching("PUT", "/api/v1/uploads/[^/]+/parts/2", fake::Fault::error(500, "boom", "part lost"));
    ASSERT_TRUE(run({upload(rel)}, view()));
    server.clear_faults();
    ASSERT_TRUE(eng().state.upload_get(pc().id, rel)) << "the first try keeps its session";

    const std::string edited = content_of(5 * kPart - 100, 'e');
    write_local(rel, edited, kOldMs + 5000);
    Gathered v = view();
    if (in_pass) v = unhashed(rel, edited.size(), kOldMs + 5000);
    eng().retries.clear();
    ASSERT_TRUE(run({upload(rel)}, v));
    ASSERT_TRUE(on_server(rel)) << last_activity(rel);
    EXPECT_TRUE(*on_server(rel) == edited);
  }
}

TEST_F(UploadTest, AStormOfServerErrorsEndsInStep) {
  for (const char* method : {"GET", "PUT", "POST"})
    server.inject_matching(method, "/api/v1/(uploads|files/content).*", fake::Fault::error(503, "busy", "try later"), 4);
  std::vector<Action> plan;
  for (int i = 0; i < 3; ++i) {
    const std::string rel = "up/l" + std::to_string(i) + ".bin";
    write_local(rel, content_of(i == 0 ? 3 * kPart : 1000, static_cast<char>('l' + i)));
    plan.push_back(upload(rel));
  }
  for (int i = 0; i < 2; ++i) {
    const std::string rel = "down/s" + std::to_string(i) + ".bin";
    Entry e = put_server(rel, content_of(i == 0 ? 17 * 1024 * 1024 : 500, static_cast<char>('s' + i)));
    plan.push_back(download(rel, e.id));
  }
  for (int round = 0; round < 10; ++round) {
    std::vector<Action> left;
    for (const auto& a : plan)
      if (round == 0 || waiting(a.rel())) left.push_back(a);
    if (left.empty()) break;
    eng().retries.clear();
    ASSERT_TRUE(run(left, view()));
  }
  for (const auto& a : plan) {
    SCOPED_TRACE(std::string(a.rel()));
    EXPECT_FALSE(waiting(a.rel()));
    ASSERT_TRUE(on_server(a.rel()));
    EXPECT_TRUE(*on_server(a.rel()) == read_local(a.rel()));
    EXPECT_TRUE(eng().state.base_get(pc().id, a.rel()));
  }
}

// The change feed may be read while a file is sent: the answer and the rows disagree, and
// whichever is older must not win. The server's word settles it.
TEST_F(UploadTest, AnAnswerTheFeedOvertookTakesTheServersWord) {
  enum class Then { MovedAfterAnswer, RowOlderThanAnswer, ReplacedAfterAnswer };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {{"moved on the server since; the feed saw it", Then::MovedAfterAnswer},
                        {"the answer is newer than the row", Then::RowOlderThanAnswer},
                        {"deleted and replaced on the server since; the feed saw it", Then::ReplacedAfterAnswer}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "up/f" + std::to_string(n) + ".txt";
    const std::string elsewhere = "/sync/moved" + std::to_string(n++);
    server.store().mkdirs(elsewhere);
    write_local(rel, "sent");
    Entry answer = put_server(rel, "sent");
    std::string truth_id = answer.id;
    std::string truth_path = answer.path;
    switch (c.then) {
      case Then::MovedAfterAnswer: {
        auto moved = server.store().move(answer.id, elsewhere);
        ASSERT_TRUE(moved);
        ASSERT_TRUE(eng().state.remote_put(*moved));
        truth_path = moved->path;
        break;
      }
      case Then::RowOlderThanAnswer: {
        Entry stale = answer;
        stale.path = elsewhere + "/" + answer.name;
        ASSERT_TRUE(eng().state.remote_put(stale));
        break;
      }
      case Then::ReplacedAfterAnswer: {
        ASSERT_TRUE(server.store().remove(answer.id));
        ASSERT_TRUE(eng().state.remote_delete(answer.id));
        truth_id = put_server(rel, "another device's").id;
        break;
      }
    }
    UploadDone done;
    done.item = answer;
    done.hash = *view().local(rel)->hash;
    done.size = 4;
    done.mtime = kOldMs;
    ASSERT_TRUE(eng().uploaded(pc(), rel, true, done));

    ASSERT_TRUE(eng().state.remote_at(truth_path));
    EXPECT_EQ(eng().state.remote_at(truth_path)->id, truth_id);
    EXPECT_EQ(eng().state.remote_get(answer.id).has_value(), c.then != Then::ReplacedAfterAnswer);
    auto row = eng().state.base_get(pc().id, rel);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->etag, answer.etag) << "the row holds what was sent";
  }
}

// A file moved or deleted here between its sending and its answer: the server holds it now, so
// the row is recorded all the same (what was sent, no file identity) and the pair looks again.
// Unrecorded, the file's next edit under the moved folder met the server's copy as a conflict.
TEST_F(UploadTest, AFileGoneHereOnceSentIsRecordedAsSent) {
  struct Case {
    const char* name;
    std::function<void(UploadTest&)> then;
  };
  const Case cases[] = {
      {"its folder renamed", [](UploadTest& t) { std::filesystem::rename(t.local("up/g0"), t.local("up/g0-renamed")); }},
      {"deleted", [](UploadTest& t) { std::filesystem::remove(t.local("up/g1/f.txt")); }},
      {"its folder replaced by a file",
       [](UploadTest& t) {
         std::filesystem::remove_all(t.local("up/g2"));
         t.write_local("up/g2", "a file now");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "up/g" + std::to_string(n++) + "/f.txt";
    write_local(rel, "sent");
    const std::string hash = *view().local(rel)->hash;
    server.store().mkdirs("/sync/" + model::parent_rel(rel));
    Entry answer = put_server(rel, "sent");
    c.then(*this);
    eng().pairs[0].scopes.clear();

    UploadDone done;
    done.item = answer;
    done.hash = hash;
    done.size = 4;
    done.mtime = kOldMs;
    ASSERT_TRUE(eng().uploaded(pc(), rel, false, done));

    auto row = eng().state.base_get(pc().id, rel);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->item_id, answer.id);
    EXPECT_EQ(row->etag, answer.etag);
    EXPECT_EQ(row->hash, hash);
    EXPECT_EQ(row->size, 4);
    EXPECT_EQ(row->mtime, kOldMs);
    EXPECT_FALSE(row->file_id);
    EXPECT_EQ(eng().pairs[0].scopes, std::vector<Scope>{Scope::file(rel)});
    EXPECT_EQ(last_activity(rel), "up: Uploaded");
  }
}

}  // namespace
}  // namespace vesk::testing
