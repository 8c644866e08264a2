// The account's way in and out: the server address the user typed, what a failed login shows,
// the follow-up of a sign-in, and the account's picture and accent colour.
#pragma once

#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "supervisor.hpp"
#include "util/error.hpp"

namespace vesk::supervisor {

// The four files of the previous account's local state.
inline constexpr std::string_view kStateFiles[] = {"state.db", "state.db-wal", "state.db-shm", "status.json"};

// The typed address trimmed, without trailing "/", with "https://" in front unless it begins
// with "http://" or "https://"; "Enter your Vesk server's address" when nothing is left.
Result<std::string> server_address(std::string_view typed);
// What a failed login shows on the sign-in page (its texts carry no cause).
Error login_error(const Error& error, std::string_view address);

// The follow-up task of a successful sign-in: one background update check.
void sign_in_done(AppHandle& app, Supervisor& sup);

// Loads the user's accent colour and picture (the picture only when its key changed) and
// publishes what changed; every failure is silent.
void load_account(AppHandle& app, Supervisor& sup, const std::string& address, const std::string& token);

// "data:image/webp;base64,{}" of the picture's bytes.
std::string picture_url(std::string_view bytes);

}  // namespace vesk::supervisor
