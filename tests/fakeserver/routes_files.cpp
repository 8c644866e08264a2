// The routes of the sync space's files: the folder listing.
#include <charconv>

#include "fake_server.hpp"

namespace vesk::fake {

namespace {

// The whole text must be digits. An empty text fails as well, because from_chars then reports an
// invalid argument.
std::optional<std::size_t> parse_count(const std::string& s) {
  std::size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void add_file_routes(FakeServer& server) {
  // Page tokens are opaque to the client: "o" and the offset of the page's first entry.
  server.route("GET", "/api/v1/files", Auth::Token, [&server](const Call& call, httplib::Response& res) {
    if (!FakeServer::require_sync_space(call, res)) return;
    const auto path = call.param("path");
    if (!path) {
      FakeServer::send_error(res, 400, "bad_request", "path is required");
      return;
    }
    std::size_t limit = server.options().page_limit;
    if (auto l = call.param("limit")) {
      auto v = parse_count(*l);
      if (!v || *v == 0) {
        FakeServer::send_error(res, 400, "bad_request", "limit must be a positive number");
        return;
      }
      // A request can lower the server's page size but not raise it.
      limit = std::min(limit, *v);
    }
    std::size_t offset = 0;
    if (auto page = call.param("page")) {
      // "o200" gives the offset 200; "200", "o" and "o2x" are refused as unknown tokens. Without a
      // token the listing starts at 0.
      auto v = page->starts_with("o") ? parse_count(page->substr(1)) : std::nullopt;
      if (!v) {
        FakeServer::send_error(res, 400, "invalid_page", "unknown page token");
        return;
      }
      offset = *v;
    }
    const auto dir = server.store().stat(*path);
    if (!dir) {
      FakeServer::send_error(res, 404, "not_found", "no such folder", {{"path", *path}});
      return;
    }
    if (dir->kind != ItemKind::Dir) {
      FakeServer::send_error(res, 400, "not_a_folder", "that path is a file");
      return;
    }
    // Fetched anew for each request. Nothing is held between pages, so a token is only a position
    // in the list as it stands now.
    const auto children = server.store().children(dir->id);
    nlohmann::json entries = nlohmann::json::array();
    for (std::size_t i = offset; i < children.size() && i < offset + limit; ++i) {
      entries.push_back(entry_json(children[i]));
    }
    nlohmann::json answer = {{"dir", entry_json(*dir)}, {"entries", entries}};
    // With 250 children and a limit of 100 the pages carry "o100", "o200" and then null. An exact
    // fit also ends with null: 200 children give "o100" and null, with no empty page after them.
    answer["nextPage"] = offset + limit < children.size()
                             ? nlohmann::json("o" + std::to_string(offset + limit))
                             : nlohmann::json(nullptr);
    FakeServer::send_json(res, 200, answer);
  });
}

}  // namespace vesk::fake
