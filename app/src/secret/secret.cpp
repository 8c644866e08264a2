/*
 * Keeps the sign-in token in the desktop keyring through libsecret's blocking calls. Lookups name
 * the server and username, while clean-up and deletion match on service and account alone and so
 * reach the items of other users as well. The keyring calls run through reconnecting, except the
 * deletion of single items in store_token, and failures end up as warnings in the log.
 */
#include "secret.hpp"

#include <libsecret/secret.h>

#include <string>
#include <string_view>

#include "util/log.hpp"
#include "util/trim.hpp"

namespace vesk::secret {

namespace {

constexpr const char* kTarget = "vesk_sync_app::secret";

// The attribute names here must match those passed to the calls below, and the null name ends the
// list. The struct is static because callers keep using the returned pointer.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.veskapp.vesk.sync.DeviceToken",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

// Errors of a connection to a Secret Service that is gone: the daemon restarted or ended, so the
// session libsecret keeps (and the name it talks to) belongs to no one any more.
bool service_gone(const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_DISCONNECTED:
        return true;
      default:
        break;
    }
  }
  // Null unless the error came from the other side of the bus; the string is ours to free.
  gchar* remote = g_dbus_error_get_remote_error(error);
  bool no_session = remote != nullptr && std::string_view(remote) == "org.freedesktop.Secret.Error.NoSession";
  g_free(remote);
  // Any message that mentions a session counts as well; a wrong guess costs one extra attempt.
  return no_session || (error->message != nullptr && std::string_view(error->message).find("session") != std::string_view::npos);
}

// Runs a keyring call; when the service it reached is gone, drops libsecret's connection and
// session and runs it once more on a new one.
template <class Call>
auto reconnecting(Call call, GError** error) {
  // The error must be null on entry. The call may run twice, so it has to be repeatable and must
  // not use up what it captures.
  auto result = call(error);
  if (*error != nullptr && service_gone(*error)) {
    VESK_LOG(Info, kTarget, "the keyring's service went away ({}); connecting again", (*error)->message);
    // The message is logged before this frees it, and GLib needs an empty error slot for the
    // second call. A second failure stays in the slot for the caller.
    g_clear_error(error);
    secret_service_disconnect();
    result = call(error);
  }
  return result;
}

// Takes ownership: the error is freed here and the caller's pointer must not be used again. A null
// error gives "unknown error".
std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

std::optional<std::string> load_token(std::string_view server_url, std::string_view username) {
  // The C calls need terminated strings, which a string_view doesn't promise.
  std::string server(server_url), user(username);
  GError* error = nullptr;
  gchar* secret = reconnecting(
      [&](GError** e) {
        // The temporary strings live until the end of the full expression, so their pointers hold
        // for the whole blocking call.
        return secret_password_lookup_sync(schema(), nullptr, e, "service", std::string(kService).c_str(), "account",
                                           std::string(kAccount).c_str(), "server", server.c_str(), "username",
                                           user.c_str(), nullptr);
      },
      &error);
  // Checked before the secret, because a null secret without an error just means that no item
  // matched.
  if (error != nullptr) {
    VESK_LOG(Warn, kTarget, "can't read the sign-in token: {}", take_message(error));
    return std::nullopt;
  }
  if (secret == nullptr) return std::nullopt;
  std::string token(text::trim_white_space(secret));
  // The trimmed copy has been made by now; libsecret's own buffer needs its own free function.
  secret_password_free(secret);
  if (token.empty()) return std::nullopt;
  return token;
}

// Stores first and cleans up afterwards, so a failed store leaves the previous account's item in
// place. Only the store decides the result; failed clean-up is logged and still returns success.
Result<void> store_token(std::string_view token, std::string_view server_url, std::string_view username) {
  std::string value(token), server(server_url), user(username);
  // The label is readable text in keyring programs, so it names the account and never holds the
  // token.
  std::string label = "Vesk Sync sign-in token for " + user + " on " + server;
  GError* error = nullptr;
  // The default collection through its alias: the Secret Service creates or unlocks it (asking the
  // user) as it does for every program.
  gboolean ok = reconnecting(
      [&](GError** e) {
        // An item with the same four attributes is replaced, so signing in again as the same user
        // adds no second one.
        return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, e,
                                          "service", std::string(kService).c_str(), "account",
                                          std::string(kAccount).c_str(), "server", server.c_str(), "username",
                                          user.c_str(), nullptr);
      },
      &error);
  if (!ok || error != nullptr) {
    std::string why = take_message(error);
    VESK_LOG(Warn, kTarget, "can't store the sign-in token: {}", why);
    return fail(Error::other(std::move(why)));
  }

  // One device token at a time: the previous account's item goes once the new one is stored.
  GHashTable* query = secret_attributes_build(schema(), "service", std::string(kService).c_str(), "account",
                                              std::string(kAccount).c_str(), nullptr);
  // The query leaves out server and username to find items of every account; without
  // SECRET_SEARCH_ALL libsecret would return one match at most.
  GList* items = reconnecting(
      [&](GError** e) { return secret_password_searchv_sync(schema(), query, SECRET_SEARCH_ALL, nullptr, e); }, &error);
  g_hash_table_unref(query);
  if (error != nullptr) {
    VESK_LOG(Warn, kTarget, "can't remove the sign-in token: {}", take_message(error));
    return {};
  }
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* retrievable = static_cast<SecretRetrievable*>(l->data);
    GHashTable* attrs = secret_retrievable_get_attributes(retrievable);
    auto* s = static_cast<const char*>(g_hash_table_lookup(attrs, "server"));
    auto* u = static_cast<const char*>(g_hash_table_lookup(attrs, "username"));
    // Both strings belong to the attribute table, so they are compared before it is released. An
    // item that lacks either attribute doesn't count as the same account and is removed.
    bool same = s != nullptr && u != nullptr && server == s && user == u;
    g_hash_table_unref(attrs);
    if (same || !SECRET_IS_ITEM(retrievable)) continue;
    GError* del = nullptr;
    // Each deletion has its own error, so one failure doesn't stop the rest.
    if (!secret_item_delete_sync(SECRET_ITEM(retrievable), nullptr, &del) && del != nullptr) {
      VESK_LOG(Warn, kTarget, "can't remove the sign-in token: {}", take_message(del));
    }
  }
  // Frees the list and drops the reference held on each item.
  g_list_free_full(items, g_object_unref);
  return {};
}

void delete_token() {
  GError* error = nullptr;
  reconnecting(
      [&](GError** e) {
        // Without server and username the match covers whichever account is stored. The returned
        // flag isn't needed: false without an error means there was nothing to remove.
        return secret_password_clear_sync(schema(), nullptr, e, "service", std::string(kService).c_str(), "account",
                                          std::string(kAccount).c_str(), nullptr);
      },
      &error);
  if (error != nullptr) VESK_LOG(Warn, kTarget, "can't remove the sign-in token: {}", take_message(error));
}

}  // namespace vesk::secret
