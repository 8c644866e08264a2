// The account and server routes: server information, sign-in, sign-out and the account.
#include "fake_server.hpp"

namespace vesk::fake {

void add_account_routes(FakeServer& server) {
  server.route("GET", "/api/v1/info", Auth::None, [&server](const Call&, httplib::Response& res) {
    const auto& o = server.options();
    FakeServer::send_json(res, 200,
                          {{"version", o.version},
                           {"partSize", o.part_size},
                           {"features", {{"quickTransfers", o.quick_transfers}}}});
  });

  server.route("POST", "/api/v1/auth/login", Auth::None, [&server](const Call& call, httplib::Response& res) {
    const auto body = nlohmann::json::parse(call.req.body, nullptr, false);
    // Doesn't use json_body: a body that is malformed or no object makes each lookup return none,
    // so it ends in the same 400 as a missing username.
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
      return body[key].get<std::string>();
    };
    const auto username = text("username");
    const auto password = text("password");
    if (!username || !password) {
      FakeServer::send_error(res, 400, "bad_request", "username and password are required");
      return;
    }
    const auto account = server.account(*username);
    // An unknown name and a wrong password get the same answer, so the client can't tell which of
    // the two was wrong.
    if (!account || account->password != *password) {
      FakeServer::send_error(res, 401, "invalid_credentials", "Invalid username or password");
      return;
    }
    // Looked at only after the password matched. A missing code and a wrong one get different
    // error codes, so a client can first ask for the code and later say that it was refused.
    if (account->second_factor) {
      const auto code = text("code");
      if (!code) {
        FakeServer::send_error(res, 401, "two_factor_required", "A two-factor code is required");
        return;
      }
      if (*code != *account->second_factor) {
        FakeServer::send_error(res, 401, "invalid_code", "Invalid two-factor code");
        return;
      }
    }
    nlohmann::json answer = {{"user", account->user_json()}};
    // Only device sign-ins get a device token; browsers get a session instead.
    if (text("client") == "device" && server.options().issue_tokens) {
      answer["token"] = server.issue_token(*username, text("deviceName").value_or(""));
    }
    FakeServer::send_json(res, 200, answer);
  });

  server.route("POST", "/api/v1/auth/logout", Auth::Token,
               [&server](const Call& call, httplib::Response& res) {
                 const std::string value = call.req.get_header_value("Authorization");
                 // Cuts off the scheme, so "Bearer abc" revokes "abc". The header must be at least
                 // as long as the prefix, since substr throws when it starts past the end.
                 server.revoke_token(std::string_view(value).substr(std::string_view("Bearer ").size()));
                 FakeServer::send_json(res, 200, {{"ok", true}});
               });

  server.route("GET", "/api/v1/me", Auth::Token, [](const Call& call, httplib::Response& res) {
    // Dereferences call.account unchecked, so it must be set before the handler runs.
    FakeServer::send_json(res, 200, {{"user", call.account->user_json()}});
  });
}

}  // namespace vesk::fake
