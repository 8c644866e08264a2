// The API's error and the one place where an answer's status is judged.
//
// An API failure is a vesk::Error of one of three kinds: Network (no answer, an answer that can't
// be read, or a success answer that can't be decoded), Http (a status outside 200..299, with the
// server's code, message and details) or Io (a local file operation inside a transfer).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "util/error.hpp"

namespace vesk {

using ApiError = Error;

namespace api {

// The status code's reason phrase ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(std::uint16_t status);

// The HTTP error that an error answer with this status and body stands for. The body is read as
// {"error": {"code": ..., "message": ..., "details": ...}}; whatever is missing, of another type or
// unreadable takes its default (code "error", message "HTTP {status} {phrase}", details null).
Error http_error(std::uint16_t status, std::string_view body);

// Passes an answer with a status in 200..299 through untouched; turns any other into the HTTP
// error of its body, read up to kErrorBodyCap. A body that breaks off only means the defaults.
Result<Response> check_response(Response response);

}  // namespace api
}  // namespace vesk
