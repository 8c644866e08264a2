// The snapshot: its JSON in each state of the account and the engine, the status inside it
// against "status.json", the update states, and the folders' display names.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "supervisor_support.hpp"

namespace vesk {
namespace {

using testing::eventually;
using testing::SupervisorFixture;

// The tests compare whole strings, so they fix the order of the keys as well as their values.
// Adding or moving a snapshot field means changing the expected texts and tail().
struct SnapshotJson : SupervisorFixture {
  std::string text() {
    // A snapshot that can't become JSON fails the test here and gives an empty string, so the
    // caller's comparison fails too instead of reading a missing value.
    auto v = supervisor::snapshot_value(sup->snapshot());
    EXPECT_TRUE(v) << v.error().display();
    return v ? v->dump() : "";
  }
  // Fits only while no picture, colour or update has been set. Doubled braces are fmt's escape for
  // a single one, and the last pair closes the snapshot's object.
  std::string tail() const {
    return fmt::format(R"("version":"{}","stateDir":"{}","update":{{"state":"idle"}},"avatar":null,"accent":null}})",
                       app_version(), state_dir().native());
  }
};

TEST_F(SnapshotJson, SignedOutWithoutConfiguration) {
  make();
  // The computer's name is the machine's host name.
  const std::string name = config::computer_name();
  // With no configuration the device name falls back to the computer's name, so the same text
  // stands in both places.
  EXPECT_EQ(text(), R"({"signedIn":false,"serverUrl":"","username":"","deviceName":")" + name +
                        R"(","computerName":")" + name +
                        R"(","pairs":[],"paused":false,"order":"path","status":null,"progress":null,"startError":null,)" + tail());
}

TEST_F(SnapshotJson, ConfigurationWithoutToken) {
  make();
  auto c = config({pair("0123456789abcdef", "/home/ann/Docs", "/Docs")});
  c.paused = true;
  c.order = TransferOrder::Smallest;
  // Set directly, without init, so no token is loaded: signedIn stays false although the server,
  // user and pairs are filled in.
  sup->lock()->config = c;
  sup->set_accent("teal");
  // The first string is the picture's key and the second its data URL; only the URL reaches the
  // JSON.
  sup->set_avatar(std::pair<std::string, std::string>{"k1", "data:image/png;base64,AAAA"});
  std::string expected = fmt::format(
      R"({{"signedIn":false,"serverUrl":"{}","username":"ann","deviceName":"test computer","computerName":"{}",)"
      R"("pairs":[{{"id":"0123456789abcdef","localPath":"/home/ann/Docs","remotePath":"/Docs","mode":"two-way",)"
      R"("firstSync":"merge","paused":false}}],"paused":true,"order":"smallest","status":null,"progress":null,)"
      R"("startError":null,"version":"{}","stateDir":"{}","update":{{"state":"idle"}},"avatar":"data:image/png;base64,AAAA",)"
      R"("accent":"teal"}})",
      server.url(), config::computer_name(), app_version(), state_dir().native());
  EXPECT_EQ(text(), expected);
}

TEST_F(SnapshotJson, RunningEngineThenStopped) {
  std::filesystem::create_directories(dir.path("Docs"));
  signed_in({pair("0123456789abcdef", dir.path("Docs"), "/Docs")});
  // The run loop published once: that status reaches the supervisor through the forwarder.
  ASSERT_TRUE(eventually([&] { return sup->lock()->status.has_value(); }, "the first status"));
  // The byte counts, transfer counts and start time are left alone and must show up as zeros in
  // the JSON below.
  Progress p;
  p.pair = "0123456789abcdef";
  p.phase = ProgressPhase::Syncing;
  p.done = 3;
  p.total = 9;
  ASSERT_TRUE(sup->set_progress(1, p));

  // ordered_json keeps the keys as they were written, so the dumps compared below also check their
  // order.
  auto j = nlohmann::ordered_json::parse(text());
  std::ifstream file(state_dir() / "status.json");
  std::stringstream written;
  written << file.rdbuf();
  // Parsing and dumping the file removes its whitespace, which leaves two compact texts to
  // compare.
  EXPECT_EQ(j["status"].dump(), nlohmann::ordered_json::parse(written.str()).dump())
      << "the status inside is status.json, compacted";
  EXPECT_EQ(j["progress"].dump(),
            R"({"pair":"0123456789abcdef","phase":"syncing","done":3,"total":9,"bytesDone":0,"bytesTotal":0,)"
            R"("bytesMoving":0,"uploads":0,"downloads":0,"startedAt":0})");
  EXPECT_EQ(j["signedIn"], true);

  // The stored status outlives the engine, so the snapshot itself has to leave it out, together
  // with the progress.
  sup->stop_engine();
  EXPECT_TRUE(sup->lock()->status) << "kept, but never shown without an engine";
  j = nlohmann::ordered_json::parse(text());
  EXPECT_TRUE(j["status"].is_null());
  EXPECT_TRUE(j["progress"].is_null());
}

TEST_F(SnapshotJson, APathThatIsNotUtf8) {
  make();
  // The byte 0xFF can't occur in UTF-8, while a Linux path may hold it. The conversion reports an
  // error rather than sending a changed path.
  sup->lock()->config = config({pair("p", std::string("/home/ann/\xff"), "/x")});
  auto v = supervisor::snapshot_value(sup->snapshot());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "JSON error: path contains invalid UTF-8 characters");
  // publish sends nothing then, without a log line
  sup->publish(app);
  EXPECT_TRUE(app.payloads("snapshot").empty());
}

TEST_F(SnapshotJson, UpdateStates) {
  make();
  struct Case {
    UpdateStatus update;
    std::string json;
  };
  using S = UpdateStatus::State;
  // Builds a status with its state set and lets fill add the fields that belong to that state, so
  // each case names just what its JSON should show.
  auto u = [](S state, auto&& fill) {
    UpdateStatus x;
    x.state = state;
    fill(x);
    return x;
  };
  auto none = [](UpdateStatus&) {};
  // A state writes its own fields and no others. A download of unknown size keeps "total" as null
  // instead of dropping the key, which is why downloading appears twice.
  const std::vector<Case> cases = {
      {u(S::Idle, none), R"({"state":"idle"})"},
      {u(S::Checking, none), R"({"state":"checking"})"},
      {u(S::UpToDate, [](auto& x) { x.checked_at = 1700000000000; }), R"({"state":"upToDate","checkedAt":1700000000000})"},
      {u(S::Available,
         [](auto& x) {
           x.version = "1.2.0";
           x.notes = "Faster";
         }),
       R"({"state":"available","version":"1.2.0","notes":"Faster"})"},
      {u(S::Downloading,
         [](auto& x) {
           x.version = "1.2.0";
           x.done = 5;
           x.total = 10;
         }),
       R"({"state":"downloading","version":"1.2.0","done":5,"total":10})"},
      {u(S::Downloading,
         [](auto& x) {
           x.version = "1.2.0";
           x.done = 5;
         }),
       R"({"state":"downloading","version":"1.2.0","done":5,"total":null})"},
      {u(S::Installing, [](auto& x) { x.version = "1.2.0"; }), R"({"state":"installing","version":"1.2.0"})"},
      {u(S::Failed, [](auto& x) { x.message = "no network"; }), R"({"state":"failed","message":"no network"})"},
  };
  for (const auto& c : cases) {
    // Emptied each time so that exactly one snapshot per set_update can be asserted. The first
    // case sets idle on a supervisor that is already idle and still publishes.
    app.clear();
    sup->set_update(app, c.update);
    EXPECT_EQ(sup->update_status(), c.update);
    auto snaps = app.payloads("snapshot");
    ASSERT_EQ(snaps.size(), 1u) << c.json;
    // Parsed JSON compares without regard to key order; the text comparison of to_json below fixes
    // the order as well.
    EXPECT_EQ(snaps.back()["update"], nlohmann::json::parse(c.json));
    EXPECT_EQ(c.update.to_json().dump(), c.json);
  }
}

TEST(FolderName, Table) {
  // Trailing slashes and "." parts are skipped to find the last name. Where no name is left, as
  // for "/", "." or a path ending in "..", the whole path is returned. An invalid byte becomes
  // U+FFFD, whose UTF-8 form is EF BF BD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/ann/Documents", "Documents"},
      {"/home/ann/Documents/", "Documents"},
      {"/home/ann/Documents/.", "Documents"},
      {"/home/ann/./Documents", "Documents"},
      {"Documents", "Documents"},
      {"/", "/"},
      {"", ""},
      {".", "."},
      {"/home/ann/..", "/home/ann/.."},
      {"/home/ann/\xff", "\xEF\xBF\xBD"},
      {"/home/\xff/..", "/home/\xEF\xBF\xBD/.."},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(supervisor::folder_name(path), name) << path;
}

}  // namespace
}  // namespace vesk
