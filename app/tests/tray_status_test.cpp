// The tray's view of a snapshot: the status line and icon kind per engine state, the progress
// texts, the update item per update state, the folder list, and the number grouping.
#include "tray_status.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vesk {
namespace {

using Progress = TraySnapshot::PassProgress;
using Engine = TraySnapshot::EngineStatus;

// Both arguments default to nothing, which stands for an engine that has reported neither state
// nor progress. Fields not set here, such as paused, pairs and update, keep the defaults of
// TraySnapshot, and tests overwrite them on the returned copy.
TraySnapshot signed_in(std::optional<Engine> status = std::nullopt,
                       std::optional<Progress> progress = std::nullopt) {
  TraySnapshot s;
  s.signed_in = true;
  s.server_url = "https://vesk.example.org";
  s.status = std::move(status);
  s.progress = std::move(progress);
  return s;
}

TEST(TrayStatus, WithCommasGroupsThreeDigits) {
  struct Case {
    std::uint64_t n;
    const char* text;
  };
  // The rows sit where grouping tends to go wrong: 999 and 1000 lie on either side of the first
  // comma, 100000 fills its groups exactly and must not start with a comma, and the largest 64-bit
  // value has 20 digits, so its first group holds two.
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {12345, "12,345"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray::with_commas(c.n), c.text) << c.n;
}

TEST(TrayStatus, SignedOutLooksAtNothingElse) {
  // If the signed-out check didn't come first, this snapshot would give the syncing icon and
  // "Uploading 1 of 3 files", so a wrong order of checks shows up at once.
  TraySnapshot s =
      signed_in(Engine{StatusState::Syncing, "Syncing", false}, Progress{ProgressPhase::Syncing, 1, 3, 3, 0});
  s.signed_in = false;
  s.paused = true;
  TrayStatus t = tray::tray_status(s);
  EXPECT_EQ(t.status_text, "Not signed in");
  EXPECT_EQ(t.icon_kind, IconKind::SignedOut);
  // The snapshot still holds an address here. The result must drop it, not pass it on.
  EXPECT_FALSE(t.server_url);
  EXPECT_FALSE(t.signed_in);
  EXPECT_TRUE(t.paused);  // copied in every case
}

TEST(TrayStatus, KindAndLineByEngineState) {
  struct Case {
    std::optional<Engine> status;
    IconKind kind;
    const char* text;
  };
  // Error and Offline share an icon, so only the text tells them apart. A missing status gives the
  // "Starting" line, while a status with an empty detail gives an empty line: the fallback depends
  // on the status being there, not on its text.
  const Case cases[] = {
      {std::nullopt, IconKind::Normal, "Starting\u2026"},
      {Engine{StatusState::Starting, "Starting up", false}, IconKind::Normal, "Starting up"},
      {Engine{StatusState::Idle, "Up to date", false}, IconKind::Normal, "Up to date"},
      {Engine{StatusState::Syncing, "Syncing 3 files", false}, IconKind::Syncing, "Syncing 3 files"},
      {Engine{StatusState::Paused, "Paused", false}, IconKind::Paused, "Paused"},
      {Engine{StatusState::Attention, "2 conflicts", false}, IconKind::Attention, "2 conflicts"},
      {Engine{StatusState::Offline, "Can't reach the server", false}, IconKind::Offline,
       "Can't reach the server"},
      {Engine{StatusState::Error, "disk full", false}, IconKind::Offline, "disk full"},
      // Signed out by the server: the icon says so, the line keeps the engine's detail.
      {Engine{StatusState::Offline, "Signed out", true}, IconKind::SignedOut, "Signed out"},
      {Engine{StatusState::Error, "refused", true}, IconKind::SignedOut, "refused"},
      // signedOut matters only for offline and error.
      {Engine{StatusState::Idle, "Up to date", true}, IconKind::Normal, "Up to date"},
      {Engine{StatusState::Idle, "", false}, IconKind::Normal, ""},
  };
  // No progress is passed, so the Syncing row has to show the engine's detail.
  for (const auto& c : cases) {
    TrayStatus t = tray::tray_status(signed_in(c.status));
    // The label has to test the optional first, since one row has no status to read a state from.
    std::string state = c.status ? std::to_string(static_cast<int>(c.status->state)) : "none";
    EXPECT_EQ(t.icon_kind, c.kind) << state;
    EXPECT_EQ(t.status_text, c.text) << state;
    EXPECT_EQ(t.server_url, "https://vesk.example.org") << state;
    // This follows the snapshot's own flag, so it stays true even in the rows where the engine's
    // report turns the icon to SignedOut.
    EXPECT_TRUE(t.signed_in);
  }
}

TEST(TrayStatus, ProgressTextWhileSyncing) {
  struct Case {
    Progress progress;
    const char* text;
  };
  // After the phase come done, total, uploads and downloads. In the Syncing phase the wording
  // depends on which count equals the total, uploads first: 5 of 5 uploads gives "Uploading", 5 of
  // 5 downloads gives "Downloading", and 3 plus 2 gives "changes". The other phases ignore both
  // counts.
  const Case cases[] = {
      {{ProgressPhase::Syncing, 2, 5, 5, 0}, "Uploading 2 of 5 files"},
      {{ProgressPhase::Syncing, 2, 5, 0, 5}, "Downloading 2 of 5 files"},
      {{ProgressPhase::Syncing, 2, 5, 3, 2}, "Syncing 2 of 5 changes"},
      {{ProgressPhase::Syncing, 1, 1, 1, 0}, "Uploading 1 of 1 files"},  // no singular forms
      // Total 0 with no uploads counts as all uploads.
      {{ProgressPhase::Syncing, 0, 0, 0, 0}, "Uploading 0 of 0 files"},
      {{ProgressPhase::Syncing, 1234, 56789, 0, 56789}, "Downloading 1,234 of 56,789 files"},
      {{ProgressPhase::Folders, 3, 40, 0, 0}, "Creating folders: 3 of 40"},
      {{ProgressPhase::Checking, 10, 2000, 0, 0}, "Checking files: 10 of 2,000"},
      // Done above total shows the total.
      {{ProgressPhase::Checking, 1500, 1200, 0, 0}, "Checking files: 1,200 of 1,200"},
      {{ProgressPhase::Syncing, 9, 4, 1, 1}, "Syncing 4 of 4 changes"},
  };
  for (const auto& c : cases) {
    // The word "detail" is in none of the expected texts, so falling back to the engine's line
    // would fail every row.
    TrayStatus t = tray::tray_status(signed_in(Engine{StatusState::Syncing, "detail", false}, c.progress));
    EXPECT_EQ(t.status_text, c.text) << static_cast<int>(c.progress.phase) << " " << c.progress.done << "/"
                                     << c.progress.total;
    EXPECT_EQ(t.icon_kind, IconKind::Syncing);
  }
}

TEST(TrayStatus, ProgressOutsideSyncingIsNotShown) {
  for (StatusState state : {StatusState::Idle, StatusState::Paused, StatusState::Attention,
                            StatusState::Offline, StatusState::Starting}) {
    // Were the state ignored, this progress would read "Uploading 1 of 2 files" in place of the
    // detail.
    TrayStatus t = tray::tray_status(
        signed_in(Engine{state, "the detail", false}, Progress{ProgressPhase::Syncing, 1, 2, 2, 0}));
    EXPECT_EQ(t.status_text, "the detail") << static_cast<int>(state);
  }
}

TEST(TrayStatus, UpdateItemByState) {
  struct Case {
    TraySnapshot::Update update;
    bool signed_in;
    const char* label;
    bool enabled;
  };
  using U = UpdateState;
  // Idle, UpToDate and Failed enable the item only when signed in; Available enables it either
  // way; the states with work under way disable it. The percentage is cut, not rounded: 1 of 3
  // gives 33. A total that is absent or 0 leaves it out, which also avoids dividing by zero. In
  // the large row, multiplying by 100 first would wrap in 64 bits, and doubles would round the
  // ratio to exactly one half and give 50.
  const Case cases[] = {
      {{U::Idle, "", 0, {}}, true, "Check for updates", true},
      {{U::Idle, "", 0, {}}, false, "Check for updates", false},
      {{U::UpToDate, "", 0, {}}, true, "Check for updates", true},
      {{U::Failed, "", 0, {}}, true, "Check for updates", true},
      {{U::Failed, "", 0, {}}, false, "Check for updates", false},
      {{U::Checking, "", 0, {}}, true, "Checking for updates\u2026", false},
      {{U::Available, "0.12.0", 0, {}}, true, "Update to 0.12.0", true},
      {{U::Available, "0.12.0", 0, {}}, false, "Update to 0.12.0", true},  // also when signed out
      {{U::Downloading, "0.12.0", 50, 200}, true, "Downloading update\u2026 25%", false},
      {{U::Downloading, "0.12.0", 1, 3}, true, "Downloading update\u2026 33%", false},
      {{U::Downloading, "0.12.0", 300, 200}, true, "Downloading update\u2026 150%", false},  // not capped
      {{U::Downloading, "0.12.0", 50, std::nullopt}, true, "Downloading update\u2026", false},
      {{U::Downloading, "0.12.0", 50, 0}, true, "Downloading update\u2026", false},
      // Large figures don't overflow the percentage.
      {{U::Downloading, "0.12.0", std::numeric_limits<std::uint64_t>::max() / 2,
        std::numeric_limits<std::uint64_t>::max()},
       true,
       "Downloading update\u2026 49%",
       false},
      {{U::Installing, "0.12.0", 0, {}}, true, "Installing update\u2026", false},
  };
  for (const auto& c : cases) {
    TraySnapshot s = signed_in(Engine{StatusState::Idle, "", false});
    // Overwrites the true set by the helper; the engine stays idle throughout, so only the update
    // state and this flag vary.
    s.signed_in = c.signed_in;
    s.update = c.update;
    TrayStatus t = tray::tray_status(s);
    EXPECT_EQ(t.update_label, c.label) << static_cast<int>(c.update.state) << " signed in " << c.signed_in;
    EXPECT_EQ(t.update_enabled, c.enabled) << c.label << " signed in " << c.signed_in;
  }
}

TEST(TrayStatus, PausedAndFoldersAreCopied) {
  TraySnapshot s = signed_in(Engine{StatusState::Paused, "Paused", false});
  s.paused = true;
  // An empty address is distinct from none: signed out, the result has no value at all.
  s.server_url = "";  // kept as it is, also when empty
  s.pairs = {{"p1", "/home/ann/Documents"}, {"p2", "/media/usb/Documents/"}};
  TrayStatus t = tray::tray_status(s);
  EXPECT_TRUE(t.paused);
  EXPECT_EQ(t.server_url, "");
  // Stops the test here on a wrong size, as the indexing below would otherwise read past the end.
  ASSERT_EQ(t.folders.size(), 2u);
  EXPECT_EQ(t.folders[0].first, "p1");
  // The trailing slash has to survive the copy.
  EXPECT_EQ(t.folders[1].second, "/media/usb/Documents/");
}

TEST(TrayStatus, FolderNames) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Trailing slashes and a final "." are passed over, so "/home/ann/." gives "ann". Where no name
  // is left at the end, as with the root or "..", the whole path comes back. The byte 0xff is
  // never valid UTF-8 and turns into U+FFFD, written here as its three bytes. The hyphen after
  // each escape matters: a hex digit there would be read as part of it.
  const Case cases[] = {
      {"/home/ann/Documents", "Documents"},
      {"/home/ann/Documents/", "Documents"},
      {"/home/ann/my_docs", "my_docs"},
      {"relative/dir", "dir"},
      {"/home/ann/.", "ann"},
      {"/", "/"},
      {".", "."},
      {"..", ".."},
      {"/home/..", "/home/.."},
      {"", ""},
      {"/data/bad\xff-name", "bad\xef\xbf\xbd-name"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray::folder_name(c.path), c.name) << c.path;
}

TEST(TrayStatus, FolderListsCompareComponentByComponent) {
  using Folders = std::vector<std::pair<std::string, std::filesystem::path>>;
  Folders a = {{"p1", "/home/ann/A"}, {"p2", "/home/ann/B"}};
  // A plain path comparison would treat the trailing slash as a difference, because it adds an
  // empty last component.
  EXPECT_TRUE(tray::same_folders(a, {{"p1", "/home/ann/A/"}, {"p2", "/home/ann//B"}}));
  EXPECT_FALSE(tray::same_folders(a, {{"p2", "/home/ann/B"}, {"p1", "/home/ann/A"}}));  // reordered
  // A shorter list that matches as far as it goes is still different.
  EXPECT_FALSE(tray::same_folders(a, {{"p1", "/home/ann/A"}}));
  // Same paths, but another id: both halves of a pair count.
  EXPECT_FALSE(tray::same_folders(a, {{"p1", "/home/ann/A"}, {"p3", "/home/ann/B"}}));
  EXPECT_FALSE(tray::same_folders(a, {{"p1", "/home/ann/A"}, {"p2", "/home/ann/C"}}));
  // Without its leading slash the path is relative and lacks the root component, so skipping
  // separators must not make the two equal.
  EXPECT_FALSE(tray::same_folders(a, {{"p1", "home/ann/A"}, {"p2", "/home/ann/B"}}));
  EXPECT_TRUE(tray::same_folders({}, {}));
}

}  // namespace
}  // namespace vesk
