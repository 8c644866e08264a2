#include "secret.hpp"

#include <libsecret/secret.h>

#include <string>

#include "util/log.hpp"
#include "util/trim.hpp"

namespace vesk::secret {

namespace {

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

std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

std::optional<std::string> load_token(std::string_view server_url, std::string_view username) {
  std::string server(server_url), user(username);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", std::string(kService).c_str(),
                                              "account", std::string(kAccount).c_str(), "server", server.c_str(),
                                              "username", user.c_str(), nullptr);
  if (error != nullptr) {
    VESK_LOG(Warn, "vesk_sync_app::secret", "can't read the sign-in token: {}", take_message(error));
    return std::nullopt;
  }
  if (secret == nullptr) return std::nullopt;
  std::string token(text::trim_white_space(secret));
  secret_password_free(secret);
  if (token.empty()) return std::nullopt;
  return token;
}

Result<void> store_token(std::string_view token, std::string_view server_url, std::string_view username) {
  std::string value(token), server(server_url), user(username);
  std::string label = "Vesk Sync sign-in token for " + user + " on " + server;
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                           &error, "service", std::string(kService).c_str(), "account",
                                           std::string(kAccount).c_str(), "server", server.c_str(), "username",
                                           user.c_str(), nullptr);
  if (!ok || error != nullptr) return fail(Error::other(take_message(error)));

  // One device token at a time: the previous account's item goes once the new one is stored.
  GHashTable* query = secret_attributes_build(schema(), "service", std::string(kService).c_str(), "account",
                                              std::string(kAccount).c_str(), nullptr);
  GList* items = secret_password_searchv_sync(schema(), query, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(query);
  if (error != nullptr) {
    VESK_LOG(Warn, "vesk_sync_app::secret", "can't remove the sign-in token: {}", take_message(error));
    return {};
  }
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* retrievable = static_cast<SecretRetrievable*>(l->data);
    GHashTable* attrs = secret_retrievable_get_attributes(retrievable);
    auto* s = static_cast<const char*>(g_hash_table_lookup(attrs, "server"));
    auto* u = static_cast<const char*>(g_hash_table_lookup(attrs, "username"));
    bool same = s != nullptr && u != nullptr && server == s && user == u;
    g_hash_table_unref(attrs);
    if (same || !SECRET_IS_ITEM(retrievable)) continue;
    GError* del = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(retrievable), nullptr, &del) && del != nullptr) {
      VESK_LOG(Warn, "vesk_sync_app::secret", "can't remove the sign-in token: {}", take_message(del));
    }
  }
  g_list_free_full(items, g_object_unref);
  return {};
}

void delete_token() {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", std::string(kService).c_str(), "account",
                             std::string(kAccount).c_str(), nullptr);
  if (error != nullptr) VESK_LOG(Warn, "vesk_sync_app::secret", "can't remove the sign-in token: {}", take_message(error));
}

}  // namespace vesk::secret
