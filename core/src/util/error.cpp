/*
 * Builds the project's errors and turns them into text. Each factory stores the root text as the
 * first cause, and callers then stack contexts in front of it while the error travels up. Contexts
 * and causes stay in separate lists until chain() joins them, and display() prints that chain on
 * one line.
 */
#include "util/error.hpp"

#include <cstring>

namespace vesk {

Error Error::network(std::string client_text, std::vector<std::string> deeper) {
  std::vector<std::string> causes;
  causes.reserve(deeper.size() + 2);
  // The text is copied into the prefixed line before the next line moves it away; swapping the two
  // would leave the prefix alone.
  causes.push_back("can't reach the server: " + client_text);
  causes.push_back(std::move(client_text));
  for (auto& d : deeper) causes.push_back(std::move(d));
  return Error(ErrorKind::Network, std::move(causes));
}

Error Error::http(std::uint16_t status, std::string code, std::string message, nlohmann::json details) {
  Error e(ErrorKind::Http, {message});
  e.http_ = HttpFailure{status, std::move(code), std::move(message), std::move(details)};
  return e;
}

Error Error::io(int errnum, std::string text) {
  if (text.empty()) text = errno_text(errnum);
  Error e(ErrorKind::Io, {std::move(text)});
  e.errno_ = errnum;
  return e;
}

Error Error::interrupted() { return Error(ErrorKind::Interrupted, {"stopped for a waiting command"}); }

Error Error::other(std::string text) { return Error(ErrorKind::Other, {std::move(text)}); }

std::optional<std::uint16_t> Error::http_status() const {
  if (kind_ != ErrorKind::Http) return std::nullopt;
  return http_.status;
}

Error& Error::context(std::string text) & {
  // Inserting at the front keeps the outermost first: adding "a", then "b" to root "r" displays
  // "b: a: r".
  contexts_.insert(contexts_.begin(), std::move(text));
  return *this;
}

Error&& Error::context(std::string text) && {
  contexts_.insert(contexts_.begin(), std::move(text));
  return std::move(*this);
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out = contexts_;
  out.insert(out.end(), causes_.begin(), causes_.end());
  return out;
}

std::string Error::display() const {
  std::string out;
  for (const auto& part : chain()) {
    // No separator is added while the output is still empty.
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

std::string errno_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text);
}

}  // namespace vesk
