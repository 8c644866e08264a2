/*
 * Derives what the tray shows from one TraySnapshot. tray_status picks the text and icon from the
 * sign-in, the start error and the engine's status, calling kind_of and progress_text once a
 * status exists, then hands the update item to set_update. The path helpers split paths into
 * components and compare them as text, without asking the file system. No state is kept between
 * calls.
 */
#include "tray_status.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.hpp"

namespace vesk {
namespace {

// 128 bits wide, so that multiplying a 64-bit byte count by 100 can't wrap before the division.
__extension__ typedef unsigned __int128 Wide;

// A path's parts: a leading "/" marks the root; empty parts and "." after the first part are
// skipped, so "a/b/", "a//b" and "a/./b" have the same parts.
struct Components {
  bool root = false;
  // Views into the string given to components, valid only while that string lives.
  std::vector<std::string_view> parts;

  bool operator==(const Components&) const = default;
};

// "/a//b/" gives the root and the parts "a" and "b". ".." is kept as a part and not resolved, so
// "a/../b" differs from "b", as "./a" does from "a".
Components components(std::string_view s) {
  Components c;
  c.root = !s.empty() && s.front() == '/';
  std::size_t start = 0;
  while (start <= s.size()) {
    // Without a further "/", find returns npos and the size is taken instead; start then passes
    // the size and the loop ends.
    std::size_t end = std::min(s.find('/', start), s.size());
    std::string_view part = s.substr(start, end - start);
    // A "." is kept only where a relative path starts with it.
    if (!part.empty() && !(part == "." && start != 0)) c.parts.push_back(part);
    start = end + 1;
  }
  return c;
}

std::string progress_text(const TraySnapshot::PassProgress& p) {
  // Capped, so a count of 7 out of 5 reads "5 of 5".
  std::string d = tray::with_commas(std::min(p.done, p.total));
  std::string t = tray::with_commas(p.total);
  if (p.phase == ProgressPhase::Syncing) {
    // The narrower wording needs every change to go one way: with a total of 5, 3 uploads and 2
    // downloads read "Syncing".
    if (p.uploads == p.total) return fmt::format("Uploading {} of {} files", d, t);
    if (p.downloads == p.total) return fmt::format("Downloading {} of {} files", d, t);
    return fmt::format("Syncing {} of {} changes", d, t);
  }
  if (p.phase == ProgressPhase::Folders) return fmt::format("Creating folders: {} of {}", d, t);
  return fmt::format("Checking files: {} of {}", d, t);
}

IconKind kind_of(const TraySnapshot::EngineStatus& s) {
  switch (s.state) {
    case StatusState::Starting:
    case StatusState::Idle:
      return IconKind::Normal;
    case StatusState::Syncing:
      return IconKind::Syncing;
    case StatusState::Paused:
      return IconKind::Paused;
    case StatusState::Attention:
      return IconKind::Attention;
    case StatusState::Offline:
    case StatusState::Error:
      return s.signed_out ? IconKind::SignedOut : IconKind::Offline;
  }
  // Reached only by a value without a case above.
  return IconKind::Normal;
}

void set_update(TrayStatus& out, const TraySnapshot::Update& u, bool signed_in) {
  switch (u.state) {
    case UpdateState::Checking:
      out.update_label = "Checking for updates\u2026";
      out.update_enabled = false;
      return;
    case UpdateState::Available:
      out.update_label = fmt::format("Update to {}", u.version);
      out.update_enabled = true;
      return;
    // 199 of 200 bytes shows 99%, as the division rounds down. An unknown or zero total shows no
    // percentage, which also avoids dividing by zero.
    case UpdateState::Downloading:
      // Not capped: a download that runs past its announced size shows above 100.
      if (u.total && *u.total > 0)
        out.update_label = fmt::format("Downloading update\u2026 {}%",
                                       static_cast<std::uint64_t>(Wide{u.done} * 100 / *u.total));
      else
        out.update_label = "Downloading update\u2026";
      out.update_enabled = false;
      return;
    case UpdateState::Installing:
      out.update_label = "Installing update\u2026";
      out.update_enabled = false;
      return;
    case UpdateState::Idle:
    case UpdateState::UpToDate:
    case UpdateState::Failed:
      out.update_label = "Check for updates";
      // A check needs the account's credentials, so it is offered only while signed in.
      out.update_enabled = signed_in;
      return;
  }
}

}  // namespace

namespace tray {

// The order of the tests decides: signed out hides any status or error left in the snapshot, and a
// start error counts only while the engine has no status.
TrayStatus tray_status(const TraySnapshot& snapshot) {
  TrayStatus out;
  if (!snapshot.signed_in) {
    out.status_text = "Not signed in";
    out.icon_kind = IconKind::SignedOut;
  } else if (!snapshot.status && snapshot.start_error) {
    out.status_text = "Couldn't start syncing: " + *snapshot.start_error;
    out.icon_kind = IconKind::Attention;
    out.retry = true;
    out.server_url = snapshot.server_url;
  } else if (!snapshot.status) {
    out.status_text = "Starting\u2026";
    out.icon_kind = IconKind::Normal;
    out.server_url = snapshot.server_url;
  } else {
    out.icon_kind = kind_of(*snapshot.status);
    out.status_text = snapshot.status->state == StatusState::Syncing && snapshot.progress
                          ? progress_text(*snapshot.progress)
                          : snapshot.status->detail;
    out.server_url = snapshot.server_url;
  }
  out.signed_in = snapshot.signed_in;
  out.paused = snapshot.paused;
  for (const auto& p : snapshot.pairs) out.folders.emplace_back(p.id, p.local_path);
  set_update(out, snapshot.update, snapshot.signed_in);
  return out;
}

std::string with_commas(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one with 6 left
    // and one with 3 left, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string folder_name(const std::filesystem::path& path) {
  Components c = components(path.native());
  if (!c.parts.empty() && c.parts.back() != "." && c.parts.back() != "..")
    return text::lossy_utf8(c.parts.back());
  return text::lossy_utf8(path.native());
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

bool same_folders(const std::vector<std::pair<std::string, std::filesystem::path>>& a,
                  const std::vector<std::pair<std::string, std::filesystem::path>>& b) {
  // With both ends given, lists of different lengths compare unequal instead of being read past
  // the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && same_path(x.second, y.second);
  });
}

}  // namespace tray
}  // namespace vesk
