/*
 * Turns log messages into UTC-stamped lines and writes them to one shared descriptor. init_logging
 * parses the filter, points the single Writer at the file, then installs the filter and the sink;
 * GLib's messages join the same route through glib_writer. Rotation has to come before
 * init_logging, because an open descriptor stays with the file that was renamed and new lines
 * would follow it.
 */
#include "logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "util/text.hpp"

namespace vesk::main {

namespace {

// Matches the whole text without regard to case: "WARN" is accepted, while " warn" and "warning"
// give nothing.
std::optional<log::Level> parse_level(std::string_view s) {
  std::string lower(s);
  // tolower is undefined for negative values, so each character goes in as unsigned char.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return log::Level::Trace;
  if (lower == "debug") return log::Level::Debug;
  if (lower == "info") return log::Level::Info;
  if (lower == "warn") return log::Level::Warn;
  if (lower == "error") return log::Level::Error;
  return std::nullopt;
}

// Refusing the empty string makes a directive such as "=info" unparsable.
bool is_module_path(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

// The target is the module or one of its children ("vesk_sync_core::state" under "vesk_sync_core").
bool covers(std::string_view module, std::string_view target) {
  if (!target.starts_with(module)) return false;
  // A shared prefix isn't enough: "vesk_sync_core2" leaves "2" after "vesk_sync_core", not "::",
  // and isn't covered.
  return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

// Each name is five characters wide, so that messages start in the same column.
std::string_view padded_level(log::Level level) {
  switch (level) {
    case log::Level::Trace: return "TRACE";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Info: return " INFO";
    case log::Level::Warn: return " WARN";
    case log::Level::Error: return "ERROR";
  }
  return " INFO";
}

struct Writer {
  std::mutex mutex;
  int fd = STDOUT_FILENO;
};

Writer& writer() {
  static Writer* w = new Writer;  // never destroyed: threads may log while the process ends
  return *w;
}

// One write per line where the kernel allows it; a short write goes on with the rest.
void write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // Another failure drops the rest of the line, and the caller isn't told.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_line(log::Level level, std::string_view message) {
  std::string line = format_log_line(std::chrono::system_clock::now(), level, message);
  Writer& w = writer();
  std::lock_guard lock(w.mutex);
  write_fully(w.fd, line);
}

// The flags are a bit mask and may carry extra bits, so they are tested by mask, most severe
// first.
log::Level glib_level(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

// GLib, GTK and WebKit log through GLib; their domain becomes the target ("glib::Gtk").
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    // GLib marks a NUL-terminated string with a negative length; a field with a set length may
    // lack the terminator and can't be read as a C string.
    if (fields[i].length >= 0) continue;  // binary fields
    const char* value = static_cast<const char*>(fields[i].value);
    if (key == "GLIB_DOMAIN" && value != nullptr) domain = std::string("glib::") + value;
    if (key == "MESSAGE" && value != nullptr) message = value;
  }
  log::Level level = glib_level(flags);
  if (log::enabled(level, domain)) log::write(level, domain, message);
  // A message that the filter drops counts as handled too.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// Splits at commas, then at the first "=". For "info,vesk_sync_core=debug" the bare level becomes
// Info and one module entry holds Debug. White space is trimmed around a directive but not around
// its "=", so "a = info" fails the whole parse.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view d = text.substr(0, comma);
    // The last directive has to empty the text explicitly: npos + 1 wraps to 0, which would start
    // the same text again without end.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!d.empty() && std::isspace(static_cast<unsigned char>(d.front()))) d.remove_prefix(1);
    while (!d.empty() && std::isspace(static_cast<unsigned char>(d.back()))) d.remove_suffix(1);
    // Empty directives are skipped, so a doubled or trailing comma does no harm; text of commas
    // alone gives a filter that allows nothing.
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(d);
      if (!level) return std::nullopt;
      // A later bare level replaces an earlier one.
      f.bare_ = *level;
      continue;
    }
    std::string_view module = d.substr(0, eq);
    auto level = parse_level(d.substr(eq + 1));
    if (!is_module_path(module) || !level) return std::nullopt;
    f.modules_.emplace_back(std::string(module), *level);
  }
  return f;
}

LogFilter LogFilter::from_env(std::optional<std::string_view> value) {
  if (value && !value->empty() && text::valid_utf8(*value)) {
    if (auto f = parse(*value)) return *f;
  }
  // Dereferenced without a check, so kDefaultLogFilter must stay parsable.
  return *parse(kDefaultLogFilter);
}

// With "vesk=warn,vesk::net=debug", the target "vesk::net::io" is covered by both; the path of 9
// characters beats the one of 4, so Debug decides. If a module is named twice, the first entry
// wins. The comparisons need Level's values to grow with severity.
bool LogFilter::allows(log::Level level, std::string_view target) const {
  const std::pair<std::string, log::Level>* best = nullptr;
  for (const auto& m : modules_) {
    if (covers(m.first, target) && (best == nullptr || m.first.size() > best->first.size())) best = &m;
  }
  if (best != nullptr) return level >= best->second;
  if (bare_) return level >= *bare_;
  return false;
}

std::string format_log_line(std::chrono::system_clock::time_point at, log::Level level, std::string_view message) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(at.time_since_epoch()).count();
  // Rounds down for times before 1970 too, which keeps the fraction from going negative: -1
  // microsecond gives second -1 and fraction 999999, not second 0 and fraction -1.
  auto secs = static_cast<std::time_t>(micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000);
  long frac = static_cast<long>(micros - static_cast<long long>(secs) * 1'000'000);
  std::tm tm{};
  std::string out;
  // Years outside 0 to 9999 would break the fixed width of the stamp, so they get the placeholder.
  if (gmtime_r(&secs, &tm) != nullptr && tm.tm_year + 1900 >= 0 && tm.tm_year + 1900 <= 9999) {
    out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  } else {
    out = "<unknown time>";
  }
  out += ' ';
  out += padded_level(level);
  out += ' ';
  out += message;
  out += '\n';
  return out;
}

void rotate_file(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);  // follows a symbolic link
  // A missing file reports an error here, so a first start simply returns.
  if (ec || size <= kRotateAbove) return;
  std::filesystem::rename(file, file.native() + ".1", ec);
}

void rotate_log(const std::filesystem::path& state_dir) { rotate_file(state_dir / "app.log"); }

void init_logging(const std::filesystem::path& state_dir) {
  const char* env = std::getenv("VESK_SYNC_LOG");
  auto filter = LogFilter::from_env(env != nullptr ? std::optional<std::string_view>(env) : std::nullopt);
  // O_APPEND puts each write at the current end of the file. The mode counts only when the file is
  // created; an existing one keeps its permissions.
  int fd = ::open((state_dir / "app.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  {
    Writer& w = writer();
    std::lock_guard lock(w.mutex);
    // The descriptor is in place before the sink is installed, so the sink's first line already
    // goes to the file.
    w.fd = fd >= 0 ? fd : STDOUT_FILENO;
  }
  // The filter is captured by value because the local one ends with this function.
  log::set_filter([filter](log::Level level, std::string_view target) { return filter.allows(level, target); });
  log::set_sink([](log::Level level, std::string_view, std::string_view message) { write_line(level, message); });
  // GLib accepts a writer function only once per process, so init_logging must not run twice.
  g_log_set_writer_func(glib_writer, nullptr, nullptr);
}

void flush_log() {
  Writer& w = writer();
  // Writers wait while the sync runs, since it holds their lock.
  std::lock_guard lock(w.mutex);
  if (w.fd != STDOUT_FILENO) ::fsync(w.fd);
}

}  // namespace vesk::main
