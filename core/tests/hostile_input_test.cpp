// Every reader of outside input, fed seeded damage of a valid sample: each must give a value or an
// error -- never a crash, a hang or a sanitizer report -- and a value that names a place on disk
// must keep it inside the pair's folder. Beside them, hand-made inputs for specific dangers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "api/error.hpp"
#include "api/records.hpp"
#include "api/transfers.hpp"
#include "config.hpp"
#include "events.hpp"
#include "ignore.hpp"
#include "localfs.hpp"
#include "model.hpp"
#include "planner.hpp"
#include "state.hpp"
#include "support/mutate.hpp"
#include "support/scratch_dir.hpp"

namespace vesk::hostile_test {
namespace {

namespace fs = std::filesystem;
using test::for_each_case;
using test::ScratchDir;

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------- server answers

const std::string kFile =
    R"({"id":"i1","parentId":"d1","name":"a.txt","path":"/Sync/d/a.txt","type":"file","size":5,"mtime":1700000000000,"etag":"e1","hash":"9f86d081884c7d65"})";
const std::string kDir =
    R"({"id":"d1","parentId":null,"name":"d","path":"/Sync/d","type":"dir","size":0,"mtime":-5,"etag":"e2"})";

const std::vector<std::string>& answer_samples() {
  static const std::vector<std::string> samples = {
      kFile,
      R"(["i1","d1","a","/Sync/a","file",1,2,"e",null])",
      R"({"dir":)" + kDir + R"(,"entries":[)" + kFile + "," + kDir + R"(],"nextPage":"p2"})",
      R"({"changes":[)" + kFile + R"(],"deleted":["i9"],"cursor":"c9","hasMore":true})",
      R"({"version":"1.2.3","partSize":4194304,"features":{"quickTransfers":true}})",
      R"({"user":{"id":1,"username":"ann","avatar":null,"accent":"#fff"},"token":"t0k"})",
      R"({"upload":{"id":"u1","partSize":4,"partCount":3,"receivedParts":[0,2]}})",
      R"({"conflicts":[{"id":"c1","itemId":"i1","path":"/Sync/a","resolution":null,"resolvedAt":17}]})",
      R"({"devices":[{"id":"dv","name":"box","pairs":[{"remotePath":"/Sync"}]}]})",
      R"({"known":["9f86d081884c7d65"],"item":)" + kFile + R"(,"items":[)" + kDir + "]}",
      R"({"id":"c1","itemId":"i1","resolution":"server"})",
      R"({"error":{"code":"name_taken","message":"taken","details":{"path":"/Sync/a","n":[1,2]}}})",
  };
  return samples;
}

// A server item that the engine would place on disk must land inside the pair's folder.
void expect_kept_inside(const Entry& e) {
  const fs::path root = "/home/ann/Sync";
  const auto rel = model::rel_of("/Sync", e.path);
  if (!rel || rel->empty() || !planner::safe_rel(*rel)) return;
  const fs::path place = localfs::abs(root, *rel).lexically_normal();
  const auto inside = place.lexically_relative(root);
  EXPECT_FALSE(inside.empty() || *inside.begin() == "..") << e.path << " lands at " << place;
}

void expect_kept_inside(const std::vector<Entry>& entries) {
  for (const auto& e : entries) expect_kept_inside(e);
}

// The parts of a session the engine accepted cover the file exactly, each within it.
void expect_parts_fit(const UploadSession& s) {
  for (const std::uint64_t size :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{4096}}) {
    if (!api::check_session(s, size)) continue;
    std::uint64_t covered = 0;
    for (std::uint64_t n = 0; n < s.part_count; ++n) {
      const auto span = api::part_span(s, size, n);
      EXPECT_EQ(span.offset, covered) << "part " << n << " of a " << size << "-byte file";
      EXPECT_LE(span.offset + span.length, size);
      covered = span.offset + span.length;
    }
    EXPECT_EQ(covered, size);
  }
}

TEST(HostileInput, ServerAnswersReadOrRefuse) {
  for_each_case("server answers", 1, 3000, answer_samples(), [](const std::string& text) {
    auto v = json::parse(text);
    if (!v) {
      EXPECT_FALSE(v.error().display().empty());
      return;
    }
    if (auto r = Entry::from_json(*v)) expect_kept_inside(*r);
    if (auto r = ListPage::from_json(*v)) {
      expect_kept_inside(r->dir);
      expect_kept_inside(r->entries);
    }
    if (auto r = ChangesResponse::from_json(*v)) expect_kept_inside(r->changes);
    if (auto r = Items::from_json(*v)) expect_kept_inside(r->items);
    if (auto r = Item::from_json(*v)) expect_kept_inside(r->item);
    if (auto r = Placed::from_json(*v)) expect_kept_inside(r->item);
    if (auto r = Done::from_json(*v)) expect_kept_inside(r->item);
    if (auto r = U::from_json(*v)) expect_parts_fit(r->upload);
    if (auto r = UploadSession::from_json(*v)) expect_parts_fit(*r);
    (void)ServerInfo::from_json(*v);
    (void)LoginResponse::from_json(*v);
    (void)Me::from_json(*v);
    (void)Known::from_json(*v);
    (void)CursorC::from_json(*v);
    (void)ConflictC::from_json(*v);
    (void)ConflictsL::from_json(*v);
    (void)DevicesL::from_json(*v);
    (void)ConflictEvent::from_json(*v);
    // The same text as an error answer's body: always an HTTP error, whatever it holds.
    const Error e = api::http_error(500, text);
    ASSERT_NE(e.http(), nullptr);
    EXPECT_FALSE(e.http()->code.empty());
    EXPECT_FALSE(e.display().empty());
  });
}

TEST(HostileInput, ErrorBodiesGiveAnError) {
  // Nesting far deeper than any reader allows, in the part of the body that is kept as it came.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const std::string bodies[] = {
      R"({"error":{"code":"x","message":"m","details":)" + deep + "}}",
      R"({"error":{"code":"x","message":"m","details":)" + std::string(200'000, '[') + "}}",
      deep,
      std::string(api::kErrorBodyCap, '{'),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    Error e = api::http_error(409, body);
    ASSERT_NE(e.http(), nullptr);
    EXPECT_EQ(e.http()->status, 409);
    const Error copy = e;  // errors are passed on by value
    EXPECT_FALSE(copy.display().empty());
  }
}

TEST(HostileInput, UploadSessionsTooFineForTheFile) {
  // A server asking for one-byte parts of a large file: the parts are walked, never listed at once.
  ScratchDir dir;
  const fs::path file = dir.path("big.bin");
  { std::ofstream(file).put('x'); }
  constexpr std::uint64_t kSize = std::uint64_t{1} << 40;
  fs::resize_file(file, kSize);  // sparse
  auto client = Client::create("http://127.0.0.1:9", std::nullopt);
  ASSERT_TRUE(client);
  UploadSession session{"u1", 1, kSize, {0, 5, kSize - 1}};
  ASSERT_TRUE(api::check_session(session, kSize));
  api::PartOptions options;
  options.stop = [] { return true; };
  auto sent = api::send_missing_parts(*client, session, file, kSize, options);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::Interrupted);
}

TEST(HostileInput, EntityTagsComeOutPlain) {
  const std::vector<std::string> samples = {"\"abc\"", "W/\"abc\"", "abc"};
  for_each_case("etag", 2, 2000, samples, [](const std::string& header) {
    const std::string tag = api::clean_etag(header);
    for (char c : tag) {
      const auto u = static_cast<unsigned char>(c);
      EXPECT_TRUE(c == '\t' || (u >= 32 && u < 127)) << static_cast<int>(u);
    }
    EXPECT_FALSE(tag.starts_with('"') || tag.ends_with('"'));
  });
}

// ---------------------------------------------------------------- live events

TEST(HostileInput, EventStreamsReadAlikeHoweverSplit) {
  const std::vector<std::string> samples = {
      "event: hello\ndata: {}\n\n: keep-alive\n\nevent: changes\ndata:\n\n",
      "event: conflict\r\ndata: {\"id\":\"c1\",\"itemId\":\"i1\",\r\ndata: \"resolution\":null}\r\n\r\n",
      "data: a\ndata: b\nid: 7\nretry: 10\n\nevent:\xff\xfe\n\n",
  };
  for_each_case("event stream", 3, 3000, samples, [](const std::string& stream) {
    constexpr std::size_t kCap = 256;
    SseParser whole(kCap);
    auto all = whole.push(stream);
    // The same bytes in pieces of 1..7 bytes.
    SseParser pieces(kCap);
    std::vector<SseEvent> got;
    bool failed = false;
    for (std::size_t at = 0, step = 1; at < stream.size() && !failed; at += step, step = step % 7 + 1) {
      auto r = pieces.push(std::string_view(stream).substr(at, step));
      if (!r) {
        failed = true;
        break;
      }
      got.insert(got.end(), r->begin(), r->end());
    }
    if (all && !failed) {
      EXPECT_EQ(got, *all);
    }
    if (!all) return;
    for (const auto& ev : *all) {
      if (ev.name == "conflict") (void)ConflictEvent::from_json_text(ev.data);
    }
  });
}

TEST(HostileInput, AnEndlessEventLineIsCutOff) {
  // 100 MB of one line in 1 MB pieces: refused once past the cap, and nothing more is kept.
  SseParser p;
  const std::string piece(1 << 20, 'a');
  ASSERT_TRUE(p.push("data: "));
  std::size_t refused_at = 0;
  for (std::size_t i = 1; i <= 100 && refused_at == 0; ++i) {
    if (!p.push(piece)) refused_at = i;
  }
  EXPECT_NE(refused_at, 0u);
  EXPECT_LE(refused_at, 2u);
  auto after = p.push("\n\nevent: hello\ndata: {}\n\n");
  ASSERT_TRUE(after);
  ASSERT_FALSE(after->empty());
  EXPECT_EQ(after->back().name, "hello");
}

// ---------------------------------------------------------------- files on disk

TEST(HostileInput, ConfigFilesLoadOrRefuse) {
  const std::vector<std::string> samples = {
      R"({"serverUrl":"https://vesk.example.org","username":"ann","deviceId":"0123456789abcdef",)"
      R"("deviceName":"box","paused":false,"order":"path","pairs":[{"id":"a1b2c3d4e5f60718",)"
      R"("localPath":"/home/ann/Documents","remotePath":"/Documents","mode":"two-way","firstSync":"merge","paused":false}]})",
      R"(["https://h","ann","0123456789abcdef","box",[["a1b2c3d4e5f60718","/x","/y","backup","server-wins",true]]])",
  };
  ScratchDir dir;
  for_each_case("config", 4, 800, samples, [&](const std::string& text) {
    write_file(dir.path("config.json"), text);
    auto c = AgentConfig::load(dir.root());
    if (!c) {
      EXPECT_FALSE(c.error().display().empty());
      return;
    }
    // What loads can be written back, or is refused with an error; the file is never left half-written.
    if (auto saved = c->save(dir.root()); saved) {
      auto again = AgentConfig::load(dir.root());
      ASSERT_TRUE(again) << again.error().display();
      EXPECT_EQ(*again, *c);
    } else {
      EXPECT_EQ(read_file(dir.path("config.json")), text);
    }
  });
}

// A named pipe in place of config.json: refused at once, not waited on. A writer stands by to
// hand it a valid configuration, so that a reader that does wait gets one instead of hanging.
TEST(HostileInput, AConfigThatIsNoFileIsRefused) {
  ScratchDir dir;
  const fs::path fifo = dir.path("config.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::jthread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
    if (fd < 0) return;
    const std::string_view text =
        R"({"serverUrl":"https://h","deviceId":"0123456789abcdef","deviceName":"b"})";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  });
  auto loaded = AgentConfig::load(dir.root());
  // Let the writer finish whichever way the load went.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (reader >= 0) ::close(reader);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().io_errno(), EINVAL);
}

TEST(HostileInput, IgnoreFilesNeverFail) {
  const std::vector<std::string> samples = {
      "# notes\n*.log\n!keep.log\n/build/\ndocs/**/*.tmp\n[a-c]?x\n\\#hash\n**/cache\nend\\ \n",
      "[[:alpha:][:digit:]]*\n[!a-]\n[\\]]\n**\na/**\n/**/b\n",
  };
  ScratchDir dir;
  const std::string rels[] = {"a.log", "keep.log", "build",      "docs/x/y.tmp", "bax",
                              "#hash", "q/cache",  "\xff\xfe/x", "a/b/c/d/e/f",  std::string(300, 'n')};
  for_each_case("ignore", 5, 1000, samples, [&](const std::string& text) {
    write_file(dir.path(".veskignore"), text);
    const auto rules = IgnoreRules::load(dir.root());
    for (const auto& rel : rels) {
      (void)rules.is_ignored(rel, false);
      (void)rules.is_ignored_entry(rel, true);
    }
    EXPECT_FALSE(rules.is_ignored("", true));
  });
}

TEST(HostileInput, DamagedStateFilesOpenOrRefuse) {
  ScratchDir dir;
  const fs::path good = dir.path("good.db");
  {
    auto s = State::open(good);
    ASSERT_TRUE(s) << s.error().display();
    Entry e;
    e.id = "i1";
    e.name = "a";
    e.path = "/Sync/a";
    e.kind = ItemKind::File;
    e.size = 3;
    e.etag = "e";
    ASSERT_TRUE(s->remote_put(e));
    ASSERT_TRUE(s->set_meta("cursor", "c1"));
    ASSERT_TRUE(s->problem_set("p1", "a", "why", 5));
    ASSERT_TRUE(s->upload_put("p1", "a", "u1", "h", 3));
  }
  const std::vector<std::string> samples = {read_file(good)};
  ASSERT_FALSE(samples[0].empty());
  const fs::path db = dir.path("state.db");
  // Whole-file cuts would be thousands of opens; the mutations cut at random places instead.
  for_each_case(
      "state file", 6, 200, samples,
      [&](const std::string& bytes) {
        for (const char* extra : {"-wal", "-shm", "-journal"}) fs::remove(db.native() + extra);
        write_file(db, bytes);
        auto s = State::open(db);
        if (!s) {
          EXPECT_FALSE(s.error().display().empty());
          return;
        }
        (void)s->remote_get("i1");
        (void)s->remote_under("/Sync", "");
        (void)s->meta("cursor");
        (void)s->problems();
        (void)s->conflicts();
        (void)s->upload_get("p1", "a");
        (void)s->base_under("p1", "");
        (void)s->set_meta("cursor", "c2");
      },
      /*cuts=*/false);
}

}  // namespace
}  // namespace vesk::hostile_test
