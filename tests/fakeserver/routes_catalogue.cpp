// The routes that look up and arrange items of the sync space, and the change feed.
#include "fake_server.hpp"
#include "route_util.hpp"
#include "util/json_out.hpp"
#include "util/text.hpp"

namespace vesk::fake {

using namespace routes;

namespace {

// A page written straight as text, with the members and key order of entry_json: building a
// JSON tree of a thousand entries held a feed read up for tens of milliseconds on a busy
// machine. None when a name or path isn't UTF-8; the tree then refuses it as it always did.
std::optional<std::string> page_text(const ChangePage& page) {
  // The keys go out in alphabetical order because that is how nlohmann::json orders an object's
  // members by default. A member added to entry_json has to be added here too, in its alphabetical
  // place, or the two ways of writing a page drift apart.
  json::Out out;
  out.begin_object().key("changes").begin_array();
  for (const Entry& e : page.changes) {
    // Checked before any part of the entry is written; one bad entry gives up the whole page.
    // Before "::" name lookup ignores functions, so text is the namespace here, although routes
    // also brings in a function of that name.
    if (!text::valid_utf8(e.name) || !text::valid_utf8(e.path)) return std::nullopt;
    out.begin_object().key("etag").value(e.etag);
    // A missing hash leaves its key out altogether, while a missing parent below is written as an
    // explicit null; clients see the difference.
    if (e.hash) out.key("hash").value(*e.hash);
    out.key("id").value(e.id).key("mtime").value(e.mtime).key("name").value(e.name).key("parentId");
    if (e.parent_id) {
      out.value(*e.parent_id);
    } else {
      out.null();
    }
    out.key("path").value(e.path).key("size").value(e.size).key("type").value(item_kind_text(e.kind));
    out.end_object();
  }
  out.end_array().key("cursor").value(page.cursor).key("deleted").begin_array();
  for (const auto& id : page.deleted) out.value(id);
  out.end_array().key("hasMore").value(page.has_more).end_object();
  return out.take();
}

}  // namespace

void add_catalogue_routes(FakeServer& server) {
  // Capturing this reference by reference binds the handlers to the store itself and not to the
  // local name, so they stay valid after this function has returned, for as long as the store
  // lives.
  Store& store = server.store();

  server.route("GET", "/api/v1/files/stat", Auth::Token, [&store](const Call& call, httplib::Response& res) {
    // On false the handler leaves without writing an answer of its own, so the refusal has to be
    // in res by then. The check comes first, before parameters or the body are looked at.
    if (!FakeServer::require_sync_space(call, res)) return;
    const auto path = call.param("path");
    if (!path) return FakeServer::send_error(res, 400, "bad_request", "path is required");
    const auto e = store.stat(*path);
    if (!e) return FakeServer::send_error(res, 404, "not_found", "nothing at that path");
    send_item(res, *e);
  });

  server.route("GET", "/api/v1/items/([^/]+)", Auth::Token,
               [&store](const Call& call, httplib::Response& res) {
                 if (!FakeServer::require_sync_space(call, res)) return;
                 const auto e = store.item(call.captures[0]);
                 if (!e) return FakeServer::send_error(res, 404, "not_found", "no such item");
                 send_item(res, *e);
               });

  server.route("POST", "/api/v1/items/([^/]+)/hash", Auth::Token,
               [&store](const Call& call, httplib::Response& res) {
                 if (!FakeServer::require_sync_space(call, res)) return;
                 // No hash is worked out in this handler: it looks the item up and sends it as the
                 // plain item route does, only refusing what isn't a file.
                 const auto e = store.item(call.captures[0]);
                 if (!e) return FakeServer::send_error(res, 404, "not_found", "no such item");
                 if (e->kind != ItemKind::File)
                   return FakeServer::send_error(res, 400, "not_a_file", "a folder");
                 send_item(res, *e);
               });

  server.route("POST", "/api/v1/files/mkdir", Auth::Token,
               [&store](const Call& call, httplib::Response& res) {
                 if (!FakeServer::require_sync_space(call, res)) return;
                 const auto body = json_body(call, res);
                 if (!body) return;
                 const auto parent = text(*body, "parentPath");
                 const auto name = text(*body, "name");
                 if (!parent || !name)
                   return FakeServer::send_error(res, 400, "bad_request", "parentPath and name are required");
                 auto made = store.mkdir(*parent, *name);
                 // The store decides about the name and the parent; its refusal brings its own
                 // status, code and message, which are passed on unchanged.
                 if (!made) return send_refusal(res, made.error());
                 send_item(res, *made);
               });

  server.route("POST", "/api/v1/files/move", Auth::Token, [&store](const Call& call, httplib::Response& res) {
    if (!FakeServer::require_sync_space(call, res)) return;
    const auto body = json_body(call, res);
    if (!body) return;
    const auto to = text(*body, "toParentPath");
    if (!to || !body->contains("ids") || !(*body)["ids"].is_array())
      return FakeServer::send_error(res, 400, "bad_request", "ids and toParentPath are required");
    nlohmann::json items = nlohmann::json::array();
    // The items are moved one at a time and nothing is rolled back. With ids a, b and c where b is
    // refused, a has moved, c is untouched, and the answer is b's refusal without a list of what
    // was done.
    for (const auto& id : (*body)["ids"]) {
      if (!id.is_string()) return FakeServer::send_error(res, 400, "bad_request", "ids are texts");
      auto moved = store.move(id.get<std::string>(), *to);
      if (!moved) return send_refusal(res, moved.error());
      items.push_back(entry_json(*moved));
    }
    FakeServer::send_json(res, 200, {{"items", items}});
  });

  server.route("POST", "/api/v1/files/rename", Auth::Token,
               [&store](const Call& call, httplib::Response& res) {
                 if (!FakeServer::require_sync_space(call, res)) return;
                 const auto body = json_body(call, res);
                 if (!body) return;
                 const auto id = text(*body, "id");
                 const auto name = text(*body, "name");
                 if (!id || !name)
                   return FakeServer::send_error(res, 400, "bad_request", "id and name are required");
                 auto renamed = store.rename(*id, *name);
                 if (!renamed) return send_refusal(res, renamed.error());
                 send_item(res, *renamed);
               });

  server.route("POST", "/api/v1/files/delete", Auth::Token,
               [&store](const Call& call, httplib::Response& res) {
                 if (!FakeServer::require_sync_space(call, res)) return;
                 const auto body = json_body(call, res);
                 if (!body) return;
                 if (!body->contains("ids") || !(*body)["ids"].is_array())
                   return FakeServer::send_error(res, 400, "bad_request", "ids are required");
                 // Works through the list as the move route does: an id that isn't a text, or a
                 // refusal, ends the request, and the items removed before it stay removed. An
                 // empty list answers ok.
                 for (const auto& id : (*body)["ids"]) {
                   if (!id.is_string())
                     return FakeServer::send_error(res, 400, "bad_request", "ids are texts");
                   auto gone = store.remove(id.get<std::string>(), true);
                   if (!gone) return send_refusal(res, gone.error());
                 }
                 FakeServer::send_json(res, 200, {{"ok", true}});
               });

  server.route("GET", "/api/v1/changes/latest", Auth::Token,
               [&store](const Call& call, httplib::Response& res) {
                 if (!FakeServer::require_sync_space(call, res)) return;
                 // Lets a client begin at the present state: passed to the changes route, this
                 // cursor asks for what came after it.
                 FakeServer::send_json(res, 200, {{"cursor", store.latest_cursor()}});
               });

  server.route("GET", "/api/v1/changes", Auth::Token, [&server](const Call& call, httplib::Response& res) {
    if (!FakeServer::require_sync_space(call, res)) return;
    const auto cursor = call.param("cursor");
    if (!cursor) return FakeServer::send_error(res, 400, "bad_request", "cursor is required");
    // The server's own limit is the ceiling and a request can only lower it. With a page_limit of
    // 1000, limit=50 gives pages of up to 50, and limit=5000 still gives 1000.
    std::size_t limit = server.options().page_limit;
    if (auto l = call.param("limit")) {
      auto v = parse_u64(*l);
      if (!v || *v == 0)
        return FakeServer::send_error(res, 400, "bad_request", "limit must be a positive number");
      // The type is spelled out because size_t and uint64_t needn't be the same type, and std::min
      // can't deduce one from two.
      limit = std::min<std::size_t>(limit, *v);
    }
    auto page = server.store().changes_since(*cursor, limit);
    // A cursor that the store doesn't accept is answered with the store's refusal, before any part
    // of a page is written.
    if (!page) return send_refusal(res, page.error());
    if (auto text = page_text(*page)) {
      res.status = 200;
      res.set_content(std::move(*text), "application/json");
      return;
    }
    // Reached only when page_text gave up on a name or path. Apart from that, both branches are
    // meant to answer alike, so a change to the page's members belongs in both.
    nlohmann::json changes = nlohmann::json::array();
    for (const auto& e : page->changes) changes.push_back(entry_json(e));
    FakeServer::send_json(res, 200,
                          {{"changes", changes},
                           {"deleted", page->deleted},
                           {"cursor", page->cursor},
                           {"hasMore", page->has_more}});
  });
}

}  // namespace vesk::fake
