// The routes of the account's picture and colour, and of the sync bookkeeping: conflicts reported
// by devices, the device list and the heartbeat.
#include "fake_server.hpp"
#include "route_util.hpp"

namespace vesk::fake {

using namespace routes;

// The handlers capture the server by reference and ask it for its stores on each request, so the
// server has to outlive the routes.
void add_bookkeeping_routes(FakeServer& server) {
  server.route("PUT", "/api/v1/me/accent", Auth::Token, [&server](const Call& call, httplib::Response& res) {
    const auto body = json_body(call, res);
    if (!body) return;
    const auto accent = text(*body, "accent");
    if (!accent) return FakeServer::send_error(res, 400, "bad_request", "accent is required");
    // The change is made on a copy and takes effect through set_account; the answer is built from
    // the same copy, so it already shows the new colour.
    Account a = *call.account;
    a.accent = *accent;
    server.set_account(a);
    FakeServer::send_json(res, 200, {{"user", a.user_json()}});
  });

  // The picture's bytes are made up from the account and its key.
  server.route("GET", "/api/v1/users/([0-9]+)/avatar", Auth::Token,
               [&server](const Call& call, httplib::Response& res) {
                 const auto key = call.param("v");
                 // The pattern lets only digits through, so parsing fails only for a number too
                 // large for an int64; that ends as a 404 like an unknown id.
                 const auto id = parse_i64(call.captures[0]);
                 const auto a = id ? server.account_by_id(*id) : std::nullopt;
                 // Both sides of the key comparison are optional. A request without v therefore
                 // never equals a set avatar, and an outdated key gets the same 404 as a missing
                 // picture.
                 if (!a || !a->avatar || key != a->avatar)
                   return FakeServer::send_error(res, 404, "not_found", "no such picture");
                 res.status = 200;
                 res.set_content("PNG of " + a->username + " " + *a->avatar, "image/png");
               });

  server.route("POST", "/api/v1/sync/conflicts", Auth::Token,
               [&server](const Call& call, httplib::Response& res) {
                 const auto body = json_body(call, res);
                 if (!body) return;
                 const auto item_id = text(*body, "itemId");
                 const auto upload_id = text(*body, "uploadId");
                 const auto device_id = text(*body, "deviceId");
                 // deviceName must be present as a text, though it isn't passed on to add_conflict
                 // below.
                 if (!item_id || !upload_id || !device_id || !text(*body, "deviceName"))
                   return FakeServer::send_error(res, 400, "bad_request",
                                                 "itemId, uploadId, deviceId and deviceName are required");
                 const auto item = server.store().item(*item_id);
                 if (!item) return FakeServer::send_error(res, 404, "not_found", "no such item");
                 if (!server.book().upload(*upload_id))
                   return FakeServer::send_error(res, 404, "not_found", "no such upload");
                 // The path comes from the stored item and not from the request, so the conflict
                 // names the place where the item is at the time of the report.
                 auto c = server.book().add_conflict(*item_id, item->path, *upload_id, *device_id);
                 FakeServer::send_json(res, 200, {{"conflict", c.json()}});
               });

  // Open conflicts only, unless all=1 asks for the resolved ones too.
  server.route("GET", "/api/v1/sync/conflicts", Auth::Token,
               [&server](const Call& call, httplib::Response& res) {
                 // Only the exact text "1" counts; a missing parameter or "true" leaves the
                 // resolved conflicts out.
                 const bool all = call.param("all") == "1";
                 nlohmann::json list = nlohmann::json::array();
                 for (const auto& c : server.book().conflicts()) {
                   if (all || !c.resolution) list.push_back(c.json());
                 }
                 FakeServer::send_json(res, 200, {{"conflicts", list}});
               });

  server.route("GET", "/api/v1/sync/devices", Auth::Token, [&server](const Call&, httplib::Response& res) {
    // Created as an array from the start, so that having no devices gives [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : server.book().devices()) list.push_back(d.json());
    FakeServer::send_json(res, 200, {{"devices", list}});
  });

  server.route("PUT", "/api/v1/sync/devices/([^/]+)", Auth::Token,
               [&server](const Call& call, httplib::Response& res) {
                 const auto body = json_body(call, res);
                 if (!body) return;
                 // The elements of pairs aren't looked at here; an empty array is accepted.
                 if (!text(*body, "name") || !text(*body, "status") || !body->contains("pairs") ||
                     !(*body)["pairs"].is_array())
                   return FakeServer::send_error(res, 400, "bad_request",
                                                 "name, status and pairs are required");
                 // The device is identified by the path segment, and the whole body is handed
                 // over, including members that weren't checked above.
                 server.book().heartbeat(call.captures[0], *body);
                 FakeServer::send_json(res, 200, {{"ok", true}});
               });
}

}  // namespace vesk::fake
