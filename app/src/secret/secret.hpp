// The device token's one durable home: a Secret Service item (GNOME Keyring, KWallet...) of
// service "Vesk Sync" and account "device-token". The item also names the account it belongs to
// (server address and username), so a token is only ever handed to the account it was made for.
//
// Calls block on D-Bus; make them from the calling task or thread, never under a lock that the
// main loop needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vesk::secret {

inline constexpr std::string_view kService = "Vesk Sync";
inline constexpr std::string_view kAccount = "device-token";

// The stored token for this account, trimmed of white space; nothing when there is no item for
// it, when its secret is blank, or when the store can't be read (then with the warning
// "can't read the sign-in token: {}").
std::optional<std::string> load_token(std::string_view server_url, std::string_view username);

// Creates or replaces the item; an item of another account is removed after the new one is in.
Result<void> store_token(std::string_view token, std::string_view server_url, std::string_view username);

// Removes the item, whichever account it names; a missing item is silent, a failure is the
// warning "can't remove the sign-in token: {}".
void delete_token();

}  // namespace vesk::secret
