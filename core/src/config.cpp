/*
 * Turns the agent's settings and its folder pairs into JSON and back, and keeps them in
 * config.json in the state directory. Loading goes from bytes through a UTF-8 check and the JSON
 * parser to the from_json readers; saving goes from to_json through the text writer to a temporary
 * file that is renamed into place. The readers and writers share key names and the name tables for
 * enum values, so both sides must change together. The rest makes device ids, finds a name for the
 * computer and moves an unreadable config.json out of the way.
 */
#include "config.hpp"
#include "computer_name.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace vesk {

namespace {

// The position of a name is the numeric value of its enumerator: to_text() indexes by it and
// enum_from_json() casts back to it. Reordering a table or its enum alone would silently change
// the meaning of saved files.
constexpr std::array<std::string_view, 2> kModeNames = {"two-way", "backup"};
constexpr std::array<std::string_view, 3> kFirstSyncNames = {"merge", "computer-wins", "server-wins"};
constexpr std::array<std::string_view, 3> kOrderNames = {"path", "newest", "smallest"};

template <class E, std::size_t N>
Result<E> enum_from_json(const json::Value& v, const std::array<std::string_view, N>& names) {
  VESK_ASSIGN(auto index, json::as_variant(v, names));
  return static_cast<E>(index);
}

// A defaulted field: absent keeps the default, anything present must read.
template <class T, class F>
Result<void> read_defaulted(const json::Value* v, T& out, F&& read) {
  // A null pointer stands for an absent key; `out` then keeps the value its struct was initialised
  // with.
  if (v == nullptr) return {};
  VESK_ASSIGN(out, read(*v));
  return {};
}

Error invalid_utf8_path() { return Error::io(0, "path contains invalid UTF-8 characters"); }

}  // namespace

std::string_view to_text(Mode v) { return kModeNames[static_cast<std::size_t>(v)]; }
std::string_view to_text(FirstSync v) { return kFirstSyncNames[static_cast<std::size_t>(v)]; }
std::string_view to_text(TransferOrder v) { return kOrderNames[static_cast<std::size_t>(v)]; }

Result<Mode> mode_from_json(const json::Value& v) { return enum_from_json<Mode>(v, kModeNames); }
Result<FirstSync> first_sync_from_json(const json::Value& v) {
  return enum_from_json<FirstSync>(v, kFirstSyncNames);
}
Result<TransferOrder> transfer_order_from_json(const json::Value& v) {
  return enum_from_json<TransferOrder>(v, kOrderNames);
}

Result<PairConfig> PairConfig::from_json(const json::Value& v) {
  using json::Presence;
  // The fields are read below by position, f[0] for "id" up to f[5] for "paused", so a new key
  // needs its index there too. Only the required ones may be dereferenced directly; the defaulted
  // ones can be null.
  static constexpr std::array<json::Field, 6> kFields = {{
      {"id", Presence::Required},
      {"localPath", Presence::Required},
      {"remotePath", Presence::Required},
      {"mode", Presence::Defaulted},
      {"firstSync", Presence::Defaulted},
      {"paused", Presence::Defaulted},
  }};
  VESK_ASSIGN(auto f, json::read_record(v, "PairConfig", kFields));
  PairConfig p;
  VESK_ASSIGN(p.id, json::as_string(*f[0]));
  VESK_ASSIGN(std::string local, json::as_string(*f[1]));
  p.local_path = std::filesystem::path(local);
  VESK_ASSIGN(p.remote_path, json::as_string(*f[2]));
  VESK_TRY(read_defaulted(f[3], p.mode, mode_from_json));
  VESK_TRY(read_defaulted(f[4], p.first_sync, first_sync_from_json));
  VESK_TRY(read_defaulted(f[5], p.paused, json::as_bool));
  return p;
}

Result<nlohmann::ordered_json> PairConfig::to_json() const {
  const std::string& local = local_path.native();
  // Linux paths are plain bytes and needn't be UTF-8, while JSON text must be. Refusing here gives
  // an error that names the path as the cause.
  if (!text::valid_utf8(local)) return fail(invalid_utf8_path());
  nlohmann::ordered_json j;
  j["id"] = id;
  j["localPath"] = local;
  j["remotePath"] = remote_path;
  j["mode"] = to_text(mode);
  j["firstSync"] = to_text(first_sync);
  j["paused"] = paused;
  return j;
}

// Strips every trailing slash, so "host//" is stored as "host", and draws a fresh device id.
// Pairs, paused and order keep their defaults.
Result<AgentConfig> AgentConfig::new_config(std::string_view server_url, std::string_view username,
                                            std::string_view device_name) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  AgentConfig c;
  c.server_url = std::string(server_url);
  c.username = std::string(username);
  c.device_name = std::string(device_name);
  VESK_ASSIGN(c.device_id, config::new_id());
  return c;
}

Result<AgentConfig> AgentConfig::from_json(const json::Value& v) {
  using json::Presence;
  // As in PairConfig, positions here are the indexes used below. A file without "username",
  // "pairs", "paused" or "order" still loads.
  static constexpr std::array<json::Field, 7> kFields = {{
      {"serverUrl", Presence::Required},
      {"username", Presence::Defaulted},
      {"deviceId", Presence::Required},
      {"deviceName", Presence::Required},
      {"pairs", Presence::Defaulted},
      {"paused", Presence::Defaulted},
      {"order", Presence::Defaulted},
  }};
  VESK_ASSIGN(auto f, json::read_record(v, "AgentConfig", kFields));
  AgentConfig c;
  VESK_ASSIGN(c.server_url, json::as_string(*f[0]));
  VESK_TRY(read_defaulted(f[1], c.username, json::as_string));
  VESK_ASSIGN(c.device_id, json::as_string(*f[2]));
  VESK_ASSIGN(c.device_name, json::as_string(*f[3]));
  VESK_TRY(read_defaulted(f[4], c.pairs, [](const json::Value& list) {
    return json::list<PairConfig>(list, PairConfig::from_json);
  }));
  VESK_TRY(read_defaulted(f[5], c.paused, json::as_bool));
  VESK_TRY(read_defaulted(f[6], c.order, transfer_order_from_json));
  return c;
}

Result<nlohmann::ordered_json> AgentConfig::to_json() const {
  nlohmann::ordered_json j;
  j["serverUrl"] = server_url;
  j["username"] = username;
  j["deviceId"] = device_id;
  j["deviceName"] = device_name;
  // Set before the loop so that a config without pairs writes an empty list. One pair that can't
  // be written fails the whole config.
  j["pairs"] = nlohmann::ordered_json::array();
  for (const auto& p : pairs) {
    VESK_ASSIGN(auto pj, p.to_json());
    j["pairs"].push_back(std::move(pj));
  }
  j["paused"] = paused;
  j["order"] = to_text(order);
  return j;
}

namespace {
// The writer throws on text that isn't UTF-8; a text handed in from outside may be such bytes.
Result<std::string> dump_text(const nlohmann::ordered_json& j, int indent) {
  try {
    return j.dump(indent);
  } catch (const nlohmann::json::exception&) {
    return fail(Error::io(0, "text contains invalid UTF-8 characters"));
  }
}
}  // namespace

Result<std::string> AgentConfig::to_pretty_text() const {
  VESK_ASSIGN(auto j, to_json());
  return dump_text(j, 2);
}

Result<std::string> AgentConfig::to_compact_text() const {
  VESK_ASSIGN(auto j, to_json());
  // An indent of -1 makes the JSON library write everything on one line.
  return dump_text(j, -1);
}

// Every failure comes back as an I/O error: a failed open keeps its errno, so a missing file shows
// as ENOENT, while bad JSON or a refused record carries code 0 and the reader's message.
Result<AgentConfig> AgentConfig::load(const std::filesystem::path& state_dir) {
  const auto path = state_dir / "config.json";
  // Non-blocking, so that a named pipe in its place can't hold the start up; only a file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::io(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error::io(EINVAL, "config.json isn't a regular file"));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(Error::io(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::valid_utf8(data)) return fail(Error::io(EILSEQ, "stream did not contain valid UTF-8"));
  auto value = json::parse(data);
  if (!value) return fail(Error::io(0, value.error().display()));
  auto config = from_json(*value);
  if (!config) return fail(Error::io(0, config.error().display()));
  return config;
}

// The order is what protects the old settings: make the text, write it to the temporary file,
// flush, close, rename, then flush the directory. Any failure before the rename leaves the
// existing config.json untouched.
Result<void> AgentConfig::save(const std::filesystem::path& state_dir) const {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return fail(Error::io(ec.value()));
  // The state directory holds the account's data: keep it to this user.
  ::chmod(state_dir.c_str(), 0700);

  // Made before the temporary file is opened, so settings that can't be written as JSON touch no
  // file.
  VESK_ASSIGN(std::string text, to_pretty_text());

  // In the same directory as the target, because rename replaces a file in one step only within
  // one file system.
  const auto tmp = state_dir / "config.json.tmp";
  const auto dest = state_dir / "config.json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::io(errno));
  if (auto w = fd::write_all(fd, text); !w) {
    ::close(fd);
    return w;
  }
  // Flushed before the rename, so a crash leaves the old file or the whole new one.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::io(e));
  }
  if (::close(fd) != 0) return fail(Error::io(errno));
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return fail(Error::io(errno));
  // Flushing the directory makes the rename itself last through a crash. Its failure isn't
  // reported, since the new file is already in place.
  int dir = ::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

namespace config {

Result<std::string> new_id() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all 16 are filled.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno).context("can't make a new identifier"));
    }
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return text::hex_lower(std::span<const std::uint8_t>(bytes, 8));
}

std::string computer_name(const std::optional<std::string>& host_name) {
  // The null test comes first because getenv gives null for an unset variable and the other two
  // tests read the text.
  auto usable = [](const char* v) { return v != nullptr && text::valid_utf8(v) && !text::all_unicode_whitespace(v); };
  if (host_name && usable(host_name->c_str())) return *host_name;
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && text::valid_utf8(v)) return usable(v) ? v : "My computer";
  }
  return "My computer";
}

std::string computer_name() {
  // Zero-filled and offered one byte short, so the name stays terminated even if the system cuts
  // it off.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return computer_name(std::nullopt);
  return computer_name(std::string(name));
}

Result<std::filesystem::path> set_aside_unreadable(const std::filesystem::path& state_dir) {
  const auto from = state_dir / "config.json";
  // Tries config.json.unreadable, then the endings .2 to .100; with the first two taken, the file
  // becomes config.json.unreadable.3.
  for (int n = 1; n <= 100; ++n) {
    auto to = state_dir / (n == 1 ? std::string("config.json.unreadable") : "config.json.unreadable." + std::to_string(n));
    // RENAME_NOREPLACE tests and renames in one step, so a file set aside earlier is never
    // overwritten. Only a taken name moves on to the next number; other errors, such as a missing
    // config.json, end the search.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) return fail(Error::io(errno).context("can't set config.json aside"));
  }
  return fail(Error::io(EEXIST).context("can't set config.json aside"));
}

}  // namespace config
}  // namespace vesk
