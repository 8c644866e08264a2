#include "engine/status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/engine.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace vesk {

namespace {

using ojson = nlohmann::ordered_json;

template <class T>
ojson optional_json(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// Every text but a local path is written with U+FFFD for bytes that aren't UTF-8, so that no
// writer of these records can throw on them.
ojson str(const std::string& s) { return text::valid_utf8(s) ? ojson(s) : ojson(text::lossy_utf8(s)); }

Result<std::string> dump(const Result<ojson>& j, int indent) {
  if (!j) return fail(j.error());
  return j->dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view to_text(StatusState v) {
  static constexpr std::string_view k[] = {"starting", "idle", "syncing", "paused", "attention", "offline", "error"};
  return k[static_cast<int>(v)];
}

std::string_view to_text(PairState v) {
  static constexpr std::string_view k[] = {"waiting", "syncing", "idle", "paused", "attention", "offline"};
  return k[static_cast<int>(v)];
}

std::string_view to_text(ProgressPhase v) {
  static constexpr std::string_view k[] = {"checking", "folders", "syncing"};
  return k[static_cast<int>(v)];
}

ojson Hold::to_json() const {
  switch (kind) {
    case Kind::LocalMissing: return ojson{{"kind", "localMissing"}};
    case Kind::RemoteMissing: return ojson{{"kind", "remoteMissing"}};
    case Kind::Deletes: break;
  }
  ojson j;
  j["kind"] = "deletes";
  j["count"] = count;
  return j;
}

std::string Hold::debug_text() const {
  switch (kind) {
    case Kind::LocalMissing: return "LocalMissing";
    case Kind::RemoteMissing: return "RemoteMissing";
    case Kind::Deletes: break;
  }
  return fmt::format("Deletes {{ count: {} }}", count);
}

ojson Activity::to_json() const {
  ojson j;
  j["at"] = at;
  j["pair"] = str(pair);
  j["rel"] = str(rel);
  j["kind"] = str(kind);
  j["text"] = str(text);
  return j;
}

Result<ojson> PairStatus::to_json() const {
  if (!text::valid_utf8(local_path.native())) return fail(Error::io(0, "path contains invalid UTF-8 characters"));
  ojson j;
  j["id"] = str(id);
  j["localPath"] = local_path.native();
  j["remotePath"] = str(remote_path);
  j["mode"] = to_text(mode);
  j["paused"] = paused;
  j["hold"] = hold ? hold->to_json() : ojson(nullptr);
  j["state"] = to_text(state);
  j["lastSync"] = optional_json(last_sync);
  j["conflicts"] = conflicts;
  j["problems"] = problems;
  return j;
}

ojson StatusConflict::to_json() const {
  ojson j;
  j["pair"] = str(pair);
  j["rel"] = str(rel);
  j["conflictId"] = str(conflict_id);
  return j;
}

ojson StatusProblem::to_json() const {
  ojson j;
  j["pair"] = str(pair);
  j["rel"] = str(rel);
  j["reason"] = str(reason);
  return j;
}

Result<ojson> Status::to_json() const {
  ojson j;
  j["state"] = to_text(state);
  j["detail"] = str(detail);
  j["online"] = online;
  j["signedOut"] = signed_out;
  j["paused"] = paused;
  ojson rows = ojson::array();
  for (const auto& p : pairs) {
    VESK_ASSIGN(auto row, p.to_json());
    rows.push_back(std::move(row));
  }
  j["pairs"] = std::move(rows);
  j["conflicts"] = ojson::array();
  for (const auto& c : conflicts) j["conflicts"].push_back(c.to_json());
  j["problems"] = ojson::array();
  for (const auto& p : problems) j["problems"].push_back(p.to_json());
  j["lastSync"] = optional_json(last_sync);
  j["activity"] = ojson::array();
  for (const auto& a : activity) j["activity"].push_back(a.to_json());
  j["uploads"] = uploads;
  j["downloads"] = downloads;
  j["copies"] = copies;
  j["busy"] = busy;
  return j;
}

Result<std::string> Status::to_pretty_text() const { return dump(to_json(), 2); }
Result<std::string> Status::to_compact_text() const { return dump(to_json(), -1); }

ojson Progress::to_json() const {
  ojson j;
  j["pair"] = str(pair);
  j["phase"] = to_text(phase);
  j["done"] = done;
  j["total"] = total;
  j["bytesDone"] = bytes_done;
  j["bytesTotal"] = bytes_total;
  j["bytesMoving"] = bytes_moving;
  j["uploads"] = uploads;
  j["downloads"] = downloads;
  j["startedAt"] = started_at;
  return j;
}

ojson Transfer::to_json() const {
  ojson j;
  j["pair"] = str(pair);
  j["rel"] = str(rel);
  j["upload"] = upload;
  j["done"] = done;
  j["total"] = total;
  return j;
}

Status Engine::status() const {
  Status s;
  if (auto rows = state.conflicts()) {
    s.conflicts.reserve(rows->size());
    for (auto& r : *rows) s.conflicts.push_back({std::move(r.pair), std::move(r.rel), std::move(r.conflict_id)});
  }
  if (auto rows = state.problems()) {
    s.problems.reserve(rows->size());
    for (auto& r : *rows) s.problems.push_back({std::move(r.pair), std::move(r.rel), std::move(r.reason)});
  }
  s.busy = status_tx.read([](const Status& v) { return v.busy; });

  std::unordered_map<std::string_view, std::uint64_t> conflicts_of, problems_of;
  for (const auto& c : s.conflicts) ++conflicts_of[c.pair];
  for (const auto& p : s.problems) ++problems_of[p.pair];
  auto count_of = [](const auto& map, std::string_view id) -> std::uint64_t {
    auto it = map.find(id);
    return it == map.end() ? 0 : it->second;
  };

  bool any_hold = false;
  s.pairs.reserve(pairs.size());
  for (const auto& p : pairs) {
    PairStatus row;
    row.id = p.config.id;
    row.local_path = p.config.local_path;
    row.remote_path = p.config.remote_path;
    row.mode = p.config.mode;
    row.paused = p.config.paused;
    row.hold = p.hold;
    row.last_sync = p.last_sync;
    row.conflicts = count_of(conflicts_of, p.config.id);
    row.problems = count_of(problems_of, p.config.id);
    if (config.paused || p.config.paused) {
      row.state = PairState::Paused;
    } else if (p.hold) {
      row.state = PairState::Attention;
    } else if (signed_out || !online) {
      row.state = PairState::Offline;
    } else if (main_pass == p.config.id || side_pass == p.config.id) {
      row.state = PairState::Syncing;
    } else if (!p.scopes.empty()) {
      row.state = PairState::Waiting;
    } else {
      row.state = PairState::Idle;
    }
    any_hold = any_hold || p.hold.has_value();
    s.pairs.push_back(std::move(row));
  }

  if (signed_out) {
    s.state = StatusState::Error;
    s.detail = "Signed out: sign in again";
  } else if (!online) {
    s.state = StatusState::Offline;
    s.detail = "Can't reach the server";
  } else if (config.paused) {
    s.state = StatusState::Paused;
    s.detail = "Paused";
  } else if (!s.conflicts.empty() || !s.problems.empty() || any_hold) {
    s.state = StatusState::Attention;
    std::vector<std::string> parts;
    if (!s.conflicts.empty())
      parts.push_back(fmt::format("{} conflict{}", s.conflicts.size(), s.conflicts.size() == 1 ? "" : "s"));
    if (!s.problems.empty()) parts.push_back(fmt::format("{} can't sync", s.problems.size()));
    if (any_hold) parts.push_back("a folder needs a decision");
    s.detail = fmt::format("{}", fmt::join(parts, ", "));
  } else if (s.busy) {
    s.state = StatusState::Syncing;
    s.detail = "Syncing";
  } else {
    s.state = StatusState::Idle;
    s.detail = "Up to date";
  }

  const std::size_t n = std::min(activity.size(), engine::kStatusActivity);
  s.activity.assign(activity.begin(), activity.begin() + static_cast<std::ptrdiff_t>(n));
  s.last_sync = last_sync;
  s.uploads = uploads;
  s.downloads = downloads;
  s.copies = copies;
  s.online = online;
  s.signed_out = signed_out;
  s.paused = config.paused;
  return s;
}

void Engine::publish() {
  Status s = status();
  // The file is a convenience for other readers: failing to write it changes nothing else.
  if (auto text = s.to_pretty_text()) (void)engine::write_status_file(options.data_dir, *text);
  status_tx.replace(std::move(s));
}

void Engine::set_busy(bool busy) {
  if (!busy) {
    progress_tx.replace(std::nullopt);
    transfer_tx.replace(std::nullopt);
  }
  const bool changed = status_tx.modify([&](Status& s) {
    if (s.busy == busy) return false;
    s.busy = busy;
    return true;
  });
  if (changed || !busy) publish();
}

void Engine::went_offline(const Error& error) {
  info_known = false;
  if (online) log("", "", "info", "Offline: " + error.display());
  if (error.http_status() == std::optional<std::uint16_t>(401)) signed_out = true;
  online = false;
}

namespace engine {

Result<void> write_status_file(const std::filesystem::path& dir, std::string_view text) {
  const auto tmp = dir / kStatusTmpFile;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::io(errno));
  auto written = fd::write_all(fd, text);
  if (::close(fd) != 0 && written) written = fail(Error::io(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (std::rename(tmp.c_str(), (dir / kStatusFile).c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::io(err));
  }
  return {};
}

}  // namespace engine
}  // namespace vesk
