// The one error type of the project, and Result<T> = std::expected<T, Error>.
//
// An Error has a root cause (network, HTTP, I/O, interrupted, other), the root's own chain of
// causes, and the context texts that callers add on the way up. It is shown as
// "context: ...: cause: ...: root cause", the way errors are shown to the user.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_instances.hpp"

namespace vesk {

enum class ErrorKind {
  Network,      // no answer, an unreadable answer, or a success answer that can't be decoded
  Http,         // the server answered with a status outside 200..299
  Io,           // a local file or database operation failed
  Interrupted,  // a waiting command stopped the work; it is queued again
  Other,
};

struct HttpFailure {
  std::uint16_t status = 0;
  std::string code;
  std::string message;
  nlohmann::json details;  // any JSON value, null when the server sent none
};

class Error {
 public:
  // A network failure: shown as "can't reach the server: {client_text}", followed by the
  // client text again and its deeper causes.
  static Error network(std::string client_text, std::vector<std::string> deeper = {});
  static Error http(std::uint16_t status, std::string code, std::string message,
                    nlohmann::json details = nullptr);
  // An I/O failure with its errno (0 when none applies) and its text; strerror when empty.
  static Error io(int errnum, std::string text = {});
  static Error interrupted();
  static Error other(std::string text);

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  const HttpFailure* http() const { return kind_ == ErrorKind::Http ? &http_ : nullptr; }
  std::optional<std::uint16_t> http_status() const;
  int io_errno() const { return errno_; }

  // Adds a context text in front (the outermost context comes first when shown).
  Error& context(std::string text) &;
  Error&& context(std::string text) &&;

  // The texts from the outermost context down to the deepest cause.
  std::vector<std::string> chain() const;
  // The texts of the root failure and its causes, without the contexts.
  const std::vector<std::string>& causes() const { return causes_; }
  // The root failure's own text (without contexts or deeper causes).
  const std::string& root_text() const { return causes_.front(); }
  // All texts joined by ": ".
  std::string display() const;

 private:
  Error(ErrorKind kind, std::vector<std::string> causes) : kind_(kind), causes_(std::move(causes)) {}

  ErrorKind kind_;
  std::vector<std::string> causes_;    // root text first, then its causes
  std::vector<std::string> contexts_;  // innermost last added: stored outermost first
  HttpFailure http_;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Adds a context to a failed result and passes a successful one through.
template <class T>
Result<T> with_context(Result<T> r, std::string text) {
  if (!r) r.error().context(std::move(text));
  return r;
}

// The text of errno as strerror gives it, thread-safe.
std::string errno_text(int errnum);

}  // namespace vesk

// Propagation helpers for functions that return Result<...>.
#define VESK_CAT_INNER(a, b) a##b
#define VESK_CAT(a, b) VESK_CAT_INNER(a, b)

// VESK_TRY(expr): returns the error of expr from the enclosing function.
#define VESK_TRY(expr)                                                       \
  do {                                                                       \
    auto&& vesk_try_r_ = (expr);                                             \
    if (!vesk_try_r_) return ::vesk::fail(std::move(vesk_try_r_).error());   \
  } while (0)

// VESK_ASSIGN(decl, expr): `decl = *expr`, or returns the error of expr.
#define VESK_ASSIGN(decl, expr) VESK_ASSIGN_IMPL(VESK_CAT(vesk_assign_r_, __LINE__), decl, expr)
#define VESK_ASSIGN_IMPL(tmp, decl, expr)                      \
  auto tmp = (expr);                                           \
  if (!tmp) return ::vesk::fail(std::move(tmp).error());       \
  decl = std::move(*tmp)
