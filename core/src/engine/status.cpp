/*
 * Sums up the engine's state and turns it into JSON for the status file and the status cell's
 * readers. Each record writes itself to a json::Out, and the to_json forms parse that text back,
 * so both forms share one set of keys. Engine::status builds a new Status from the state database
 * and the engine's fields, and Engine::publish hands it to the file and the cell. The busy flag is
 * the exception: it lives in the cell, where set_busy changes it before publishing and status
 * reads it back.
 */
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
#include "util/json_out.hpp"
#include "util/text.hpp"

namespace vesk {

namespace {

using ojson = nlohmann::ordered_json;

Error invalid_path() { return Error::io(0, "path contains invalid UTF-8 characters"); }

template <class T>
void optional_value(json::Out& out, const std::optional<T>& v) {
  if (v) {
    out.value(*v);
  } else {
    out.null();
  }
}

// The value of a record as written in compact text (the text is valid JSON by construction).
template <class R>
ojson value_of(const R& record) {
  json::Out out;
  record.write(out);
  return ojson::parse(out.text());
}

}  // namespace

std::string_view to_text(StatusState v) {
  // The enumerator's number is the index, so the texts must stand in the order of the enum's
  // declaration. The two tables below follow the same rule.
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

void Hold::write(json::Out& out) const {
  out.begin_object();
  switch (kind) {
    case Kind::LocalMissing: out.key("kind").value("localMissing"); break;
    case Kind::RemoteMissing: out.key("kind").value("remoteMissing"); break;
    // The count is written for this kind alone, as in {"kind":"deletes","count":3}.
    case Kind::Deletes: out.key("kind").value("deletes").key("count").value(count); break;
  }
  out.end_object();
}

ojson Hold::to_json() const { return value_of(*this); }

std::string Hold::debug_text() const {
  switch (kind) {
    case Kind::LocalMissing: return "LocalMissing";
    case Kind::RemoteMissing: return "RemoteMissing";
    case Kind::Deletes: break;
  }
  // The doubled braces are fmt's escape for single ones: a count of 3 gives "Deletes { count: 3
  // }".
  return fmt::format("Deletes {{ count: {} }}", count);
}

void Activity::write(json::Out& out) const {
  out.begin_object();
  out.key("at").value(at);
  out.key("pair").value(pair);
  out.key("rel").value(rel);
  out.key("kind").value(kind);
  out.key("text").value(text);
  out.end_object();
}

ojson Activity::to_json() const { return value_of(*this); }

Result<void> PairStatus::write(json::Out& out) const {
  // Linux paths are arbitrary bytes, but JSON text must be valid Unicode. The check comes before
  // the object is opened, so a refused pair writes nothing of its own.
  if (!text::valid_utf8(local_path.native())) return fail(invalid_path());
  out.begin_object();
  out.key("id").value(id);
  out.key("localPath").value(local_path.native());
  out.key("remotePath").value(remote_path);
  out.key("mode").value(to_text(mode));
  out.key("paused").value(paused);
  out.key("hold");
  if (hold) {
    hold->write(out);
  } else {
    out.null();
  }
  out.key("state").value(to_text(state));
  out.key("lastSync");
  optional_value(out, last_sync);
  out.key("conflicts").value(conflicts);
  out.key("problems").value(problems);
  out.end_object();
  return {};
}

// Goes without value_of, which has no way to pass on a failing write.
Result<ojson> PairStatus::to_json() const {
  json::Out out;
  VESK_TRY(write(out));
  return ojson::parse(out.text());
}

void StatusConflict::write(json::Out& out) const {
  out.begin_object().key("pair").value(pair).key("rel").value(rel).key("conflictId").value(conflict_id).end_object();
}

ojson StatusConflict::to_json() const { return value_of(*this); }

void StatusProblem::write(json::Out& out) const {
  out.begin_object().key("pair").value(pair).key("rel").value(rel).key("reason").value(reason).end_object();
}

ojson StatusProblem::to_json() const { return value_of(*this); }

Result<void> Status::write(json::Out& out) const {
  out.begin_object();
  out.key("state").value(to_text(state));
  out.key("detail").value(detail);
  out.key("online").value(online);
  out.key("signedOut").value(signed_out);
  out.key("paused").value(paused);
  out.key("pairs").begin_array();
  // One pair with an unwritable path fails the whole status. The output is then left half written,
  // and the text functions below return the error instead of it.
  for (const auto& p : pairs) VESK_TRY(p.write(out));
  out.end_array();
  out.key("conflicts").begin_array();
  for (const auto& c : conflicts) c.write(out);
  out.end_array();
  out.key("problems").begin_array();
  for (const auto& p : problems) p.write(out);
  out.end_array();
  out.key("lastSync");
  optional_value(out, last_sync);
  out.key("activity").begin_array();
  for (const auto& a : activity) a.write(out);
  out.end_array();
  out.key("uploads").value(uploads);
  out.key("downloads").value(downloads);
  out.key("copies").value(copies);
  out.key("busy").value(busy);
  out.end_object();
  return {};
}

Result<ojson> Status::to_json() const {
  VESK_ASSIGN(auto text, to_compact_text());
  return ojson::parse(text);
}

Result<std::string> Status::to_pretty_text() const {
  json::Out out(2);
  VESK_TRY(write(out));
  return out.take();
}

Result<std::string> Status::to_compact_text() const {
  json::Out out;
  VESK_TRY(write(out));
  return out.take();
}

void Progress::write(json::Out& out) const {
  out.begin_object();
  out.key("pair").value(pair);
  out.key("phase").value(to_text(phase));
  out.key("done").value(done);
  out.key("total").value(total);
  out.key("bytesDone").value(bytes_done);
  out.key("bytesTotal").value(bytes_total);
  out.key("bytesMoving").value(bytes_moving);
  out.key("uploads").value(uploads);
  out.key("downloads").value(downloads);
  out.key("startedAt").value(started_at);
  out.end_object();
}

ojson Progress::to_json() const { return value_of(*this); }

void Transfer::write(json::Out& out) const {
  out.begin_object();
  out.key("pair").value(pair);
  out.key("rel").value(rel);
  out.key("upload").value(upload);
  out.key("done").value(done);
  out.key("total").value(total);
  out.end_object();
}

ojson Transfer::to_json() const { return value_of(*this); }

Status Engine::status() const {
  Status s;
  // A failed query leaves its list empty, and the rest of the status is still built.
  if (auto rows = state.conflicts()) {
    s.conflicts.reserve(rows->size());
    for (auto& r : *rows) s.conflicts.push_back({std::move(r.pair), std::move(r.rel), std::move(r.conflict_id)});
  }
  if (auto rows = state.problems()) {
    s.problems.reserve(rows->size());
    for (auto& r : *rows) s.problems.push_back({std::move(r.pair), std::move(r.rel), std::move(r.reason)});
  }
  s.busy = status_tx.read([](const Status& v) { return v.busy; });

  // The keys are views of the pair strings inside s.conflicts and s.problems, so neither list may
  // change while these maps are in use.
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
    // The first match wins: a paused pair with a hold shows as paused, and a held pair shows as
    // needing attention even while offline. Conflicts and problems appear in the pair's counts but
    // don't affect its state.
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

  // The order differs from the pairs' own: when the engine is paused and offline, each pair says
  // paused but the whole says offline. Signed out is tested before offline because a 401 sets
  // both, and the other order would hide the request to sign in.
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
    // Tested before busy, so a running pass doesn't hide a conflict. Two conflicts, one problem
    // and a hold give "2 conflicts, 1 can't sync, a folder needs a decision".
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

  // Taking the smaller number keeps the end iterator in range: of 80 entries the first 50 are
  // copied, of 12 all 12.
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
  // The file is a convenience for other readers: failing to write it changes nothing else. Most
  // publications repeat the last one; the file is rewritten only when its text changes.
  if (auto text = s.to_pretty_text(); text && *text != status_text) {
    if (engine::write_status_file(options.data_dir, *text)) {
      status_text = std::move(*text);
    } else {
      // The text is never empty, so clearing the remembered one makes the next publication try the
      // file again even if the status is the same by then.
      status_text.clear();
    }
  }
  // Reached whatever became of the file, also when an invalid path left no text to write.
  status_tx.replace(std::move(s));
}

void Engine::set_busy(bool busy) {
  // The progress and transfer of a finished pass are dropped before the idle status goes out.
  if (!busy) {
    progress_tx.replace(std::nullopt);
    transfer_tx.replace(std::nullopt);
  }
  const bool changed = status_tx.modify([&](Status& s) {
    if (s.busy == busy) return false;
    s.busy = busy;
    return true;
  });
  // A repeated set_busy(true) publishes nothing. A repeated set_busy(false) still does, which
  // picks up whatever else has changed since.
  if (changed || !busy) publish();
}

void Engine::went_offline(const Error& error) {
  info_known = false;
  // Must run before online is cleared below: a series of failures then logs one line, not one for
  // each.
  if (online) log("", "", "info", "Offline: " + error.display());
  if (error.http_status() == std::optional<std::uint16_t>(401)) signed_out = true;
  online = false;
}

namespace engine {

Result<void> write_status_file(const std::filesystem::path& dir, std::string_view text) {
  // The temporary file is in the same folder as the target because a rename can't cross file
  // systems.
  const auto tmp = dir / kStatusTmpFile;
  // O_TRUNC reuses a file left by an interrupted write, and O_NOFOLLOW makes the open fail if the
  // name is a symbolic link. The mode applies only when the file is created.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::io(errno));
  auto written = fd::write_all(fd, text);
  // The descriptor is closed whether or not the write worked. An error from close counts only
  // after a good write, so the first error is the one returned.
  if (::close(fd) != 0 && written) written = fail(Error::io(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (std::rename(tmp.c_str(), (dir / kStatusFile).c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::io(err));
  }
  return {};
}

}  // namespace engine
}  // namespace vesk
