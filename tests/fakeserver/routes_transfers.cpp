// The routes that move file contents: downloads with byte ranges, upload sessions and their
// parts, single-request uploads, copies by content hash and the question which contents the
// server holds.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "fake_server.hpp"
#include "route_util.hpp"
#include "util/text.hpp"

namespace vesk::fake {

using namespace routes;

namespace {

// The message sent when this is exceeded spells the number out, so the two have to change
// together.
constexpr std::size_t kKnownLimit = 5000;
// The most bytes handed to the sink in one call, 1 MiB.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// What both ways of describing an upload are reduced to: where the file goes, plus the size and
// digest that its content is checked against.
struct SpecFields {
  Placement where;
  std::uint64_t size = 0;
  std::string sha256;
};

// An UploadSpec from a JSON body, or none after answering 400.
std::optional<SpecFields> spec_from_json(const nlohmann::json& b, httplib::Response& res) {
  SpecFields f;
  auto parent = text(b, "parentPath");
  auto name = text(b, "name");
  auto on_conflict = text(b, "onConflict");
  auto sha = text(b, "sha256");
  // The two numbers differ in what they allow: size must be a non-negative integer, so -1 and 1.5
  // are refused, while mtime may be negative, for times before the epoch.
  const bool numbers = b.contains("size") && b["size"].is_number_unsigned() && b.contains("mtime") &&
                       b["mtime"].is_number_integer();
  if (!parent || !name || !on_conflict || !sha || !numbers) {
    FakeServer::send_error(res, 400, "bad_request",
                           "parentPath, name, size, mtime, onConflict and sha256 are required");
    return std::nullopt;
  }
  f.where.parent_path = *parent;
  f.where.name = *name;
  f.where.mtime = b["mtime"].get<std::int64_t>();
  f.where.on_conflict = *on_conflict;
  // Optional: when it is absent if_match stays unset. When it is present it must be a text, so an
  // explicit null is refused and not taken as absent.
  if (b.contains("ifMatch")) {
    auto m = text(b, "ifMatch");
    if (!m) {
      FakeServer::send_error(res, 400, "bad_request", "ifMatch is a text");
      return std::nullopt;
    }
    f.where.if_match = *m;
  }
  f.size = b["size"].get<std::uint64_t>();
  f.sha256 = *sha;
  return f;
}

// The same from the query of a single-request upload.
std::optional<SpecFields> spec_from_query(const Call& call, httplib::Response& res) {
  SpecFields f;
  auto parent = call.param("parentPath");
  auto name = call.param("name");
  auto size = call.param("size");
  auto mtime = call.param("mtime");
  auto on_conflict = call.param("onConflict");
  auto sha = call.param("sha256");
  // A number that can't be parsed becomes none, and so falls under the same 400 as a missing
  // parameter.
  auto size_v = size ? parse_u64(*size) : std::nullopt;
  auto mtime_v = mtime ? parse_i64(*mtime) : std::nullopt;
  if (!parent || !name || !size_v || !mtime_v || !on_conflict || !sha) {
    FakeServer::send_error(res, 400, "bad_request",
                           "parentPath, name, size, mtime, onConflict and sha256 are required");
    return std::nullopt;
  }
  // Filled by position, so the order must follow the members of Placement. A missing ifMatch is
  // passed on as none.
  f.where = Placement{*parent, *name, *mtime_v, *on_conflict, call.param("ifMatch")};
  f.size = *size_v;
  f.sha256 = *sha;
  return f;
}

// "bytes=FIRST-" or "bytes=FIRST-LAST"; none for anything else (then the whole content is sent).
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> single_range(const std::string& v) {
  constexpr std::string_view kUnit = "bytes=";
  if (!v.starts_with(kUnit)) return std::nullopt;
  std::string_view rest = std::string_view(v).substr(kUnit.size());
  const auto dash = rest.find('-');
  // A list of ranges such as "bytes=0-9,20-29" isn't supported and counts as no range.
  if (dash == std::string_view::npos || rest.find(',') != std::string_view::npos) return std::nullopt;
  auto first = parse_u64(rest.substr(0, dash));
  // The suffix form "bytes=-500" ends here, because the text before the dash is empty.
  if (!first) return std::nullopt;
  if (dash + 1 == rest.size()) return std::pair{*first, std::optional<std::uint64_t>()};
  auto last = parse_u64(rest.substr(dash + 1));
  if (!last || *last < *first) return std::nullopt;
  return std::pair{*first, last};
}

// Answers the whole content with 200, or one range of it with 206. A Range header that can't be
// parsed, or whose If-Range doesn't match, is ignored and leads to the full 200 answer.
void serve_content(FakeServer& server, const Call& call, httplib::Response& res) {
  if (!FakeServer::require_sync_space(call, res)) return;
  const auto id = call.param("id");
  if (!id) return FakeServer::send_error(res, 400, "bad_request", "id is required");
  const auto item = server.store().item(*id);
  if (!item) return FakeServer::send_error(res, 404, "not_found", "no such item");
  const auto content = server.store().content_ptr(*id);
  if (item->kind != ItemKind::File || !content)
    return FakeServer::send_error(res, 400, "not_a_file", "a folder");

  const bool weak = server.options().weak_etags;
  const std::string quoted = "\"" + item->etag + "\"";
  const std::uint64_t size = content->size();
  std::uint64_t first = 0;
  std::uint64_t length = size;
  res.status = 200;
  if (call.req.has_header("Range")) {
    const auto range = single_range(call.req.get_header_value("Range"));
    // If-Range holds only for the very same strong tag; a weak one never does.
    const bool same =
        !call.req.has_header("If-Range") || (!weak && call.req.get_header_value("If-Range") == quoted);
    if (range && same) {
      if (range->first >= size) {
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return FakeServer::send_error(res, 416, "range_not_satisfiable",
                                      "that range lies beyond the content");
      }
      // The end is inclusive and is cut to the last byte. For 1000 bytes, "bytes=900-2000" and
      // "bytes=900-" both give last 999 and length 100, sent as "bytes 900-999/1000".
      const std::uint64_t last = std::min(range->second.value_or(size - 1), size - 1);
      first = range->first;
      length = last - first + 1;
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(size));
    }
  }
  res.set_header("ETag", weak ? "W/" + quoted : quoted);
  res.set_header("Accept-Ranges", "bytes");
  // Only an empty file comes here with length 0, since a range that was accepted covers at least
  // one byte.
  if (length == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  // The lambda holds its own share of the content, so the bytes stay alive until the download
  // ends, even if the item is replaced or deleted meanwhile.
  res.set_content_provider(length, "application/octet-stream",
                           [content, first](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                             // The first byte of the range is added to httplib's offset: for a
                             // range from 900, offset 0 reads byte 900. The provider is called
                             // again until the whole length has been sent.
                             const std::size_t n = std::min(want, kPiece);
                             return sink.write(content->data() + first + offset, n);
                           });
}

}  // namespace

void add_transfer_routes(FakeServer& server) {
  server.route("GET", "/api/v1/files/content", Auth::Token,
               [&server](const Call& call, httplib::Response& res) { serve_content(server, call, res); });

  server.route(
      "PUT", "/api/v1/uploads/simple", Auth::Token, [&server](const Call& call, httplib::Response& res) {
        if (!FakeServer::require_sync_space(call, res)) return;
        // The same option is reported as quickTransfers by the info route. When it is off the
        // route answers as though it didn't exist.
        if (!server.options().quick_transfers)
          return FakeServer::send_error(res, 404, "not_found", "no such endpoint");
        auto spec = spec_from_query(call, res);
        if (!spec) return;
        // The cheap length check comes before the body is hashed.
        if (call.req.body.size() != spec->size)
          return FakeServer::send_error(res, 400, "size_mismatch", "the body isn't as long as size says");
        if (sha256_hex(call.req.body) != spec->sha256)
          return FakeServer::send_error(res, 422, "checksum_mismatch",
                                        "the content doesn't match its sha256");
        // The request is this route's alone by now (the log kept its own short copy): its body
        // moves into the store rather than being copied.
        auto content = std::make_shared<const std::string>(std::move(const_cast<std::string&>(call.req.body)));
        // The digest has been checked against the body by now, so the store receives a hash that
        // belongs to the content.
        auto placed = server.store().place(spec->where, std::move(content), spec->sha256);
        if (!placed) return send_refusal(res, placed.error());
        send_item(res, *placed);
      });

  server.route(
      "POST", "/api/v1/uploads/copy", Auth::Token, [&server](const Call& call, httplib::Response& res) {
        if (!FakeServer::require_sync_space(call, res)) return;
        const auto body = json_body(call, res);
        if (!body) return;
        auto spec = spec_from_json(*body, res);
        if (!spec) return;
        const auto source = server.store().find_by_hash(spec->sha256);
        // A digest that is found but with another size is treated as not held, so the client gets
        // the same 404 and has to send the bytes.
        if (!source || source->size != spec->size)
          return FakeServer::send_error(res, 404, "content_not_found",
                                        "the server doesn't hold that content");
        // The new item is given the content pointer of the existing one, so no bytes are copied
        // here.
        auto placed = server.store().place(spec->where, server.store().content_ptr(source->id), spec->sha256);
        if (!placed) return send_refusal(res, placed.error());
        send_item(res, *placed);
      });

  server.route("POST", "/api/v1/uploads/known", Auth::Token,
               [&server](const Call& call, httplib::Response& res) {
                 if (!FakeServer::require_sync_space(call, res)) return;
                 const auto body = json_body(call, res);
                 if (!body) return;
                 if (!body->contains("hashes") || !(*body)["hashes"].is_array())
                   return FakeServer::send_error(res, 400, "bad_request", "hashes are required");
                 const auto& hashes = (*body)["hashes"];
                 // The count is checked before any hash is looked up, so an oversized question
                 // costs no searches.
                 if (hashes.size() > kKnownLimit)
                   return FakeServer::send_error(res, 400, "too_many_hashes", "at most 5000 hashes at once");
                 nlohmann::json known = nlohmann::json::array();
                 for (const auto& h : hashes) {
                   if (!h.is_string())
                     return FakeServer::send_error(res, 400, "bad_request", "hashes are texts");
                   // The answer keeps the order and the repeats of the question: for a, b, a with
                   // only a held, it is a, a.
                   if (server.store().find_by_hash(h.get<std::string>())) known.push_back(h);
                 }
                 FakeServer::send_json(res, 200, {{"known", known}});
               });

  server.route("POST", "/api/v1/uploads", Auth::Token, [&server](const Call& call, httplib::Response& res) {
    if (!FakeServer::require_sync_space(call, res)) return;
    const auto body = json_body(call, res);
    if (!body) return;
    auto spec = spec_from_json(*body, res);
    if (!spec) return;
    // Checked when the session opens, so a missing folder is reported before any part has been
    // sent.
    const auto parent = server.store().stat(spec->where.parent_path);
    if (!parent || parent->kind != ItemKind::Dir)
      return FakeServer::send_error(res, 404, "not_found", "the folder is missing");
    // The session is opened with the part size that the info route announces as partSize.
    auto u = server.book().open_upload(spec->where, spec->size, spec->sha256, server.options().part_size);
    FakeServer::send_json(res, 200, {{"upload", u.json()}});
  });

  server.route("GET", "/api/v1/uploads/([^/]+)", Auth::Token,
               [&server](const Call& call, httplib::Response& res) {
                 if (!FakeServer::require_sync_space(call, res)) return;
                 const auto u = server.book().upload(call.captures[0]);
                 if (!u) return FakeServer::send_error(res, 404, "not_found", "no such upload");
                 FakeServer::send_json(res, 200, {{"upload", u->json()}});
               });

  server.route("PUT", "/api/v1/uploads/([^/]+)/parts/([0-9]+)", Auth::Token,
               [&server](const Call& call, httplib::Response& res) {
                 if (!FakeServer::require_sync_space(call, res)) return;
                 // The pattern lets only digits through, so this fails only for a number above
                 // 2^64-1.
                 const auto n = parse_u64(call.captures[1]);
                 if (!n) return FakeServer::send_error(res, 400, "invalid_part", "no such part");
                 // The body is moved out of the request to spare a copy; the cast is needed
                 // because the request is const here. Nothing after this may read call.req.body.
                 auto bytes =
                     std::make_shared<const std::string>(std::move(const_cast<std::string&>(call.req.body)));
                 auto stored = server.book().put_part(call.captures[0], *n, std::move(bytes));
                 if (!stored) return send_refusal(res, stored.error());
                 FakeServer::send_json(res, 200, {{"ok", true}});
               });

  server.route("POST", "/api/v1/uploads/([^/]+)/complete", Auth::Token,
               [&server](const Call& call, httplib::Response& res) {
                 if (!FakeServer::require_sync_space(call, res)) return;
                 const std::string id = call.captures[0];
                 auto u = server.book().upload(id);
                 if (!u) return FakeServer::send_error(res, 404, "not_found", "no such upload");
                 if (u->parts.size() != u->part_count)
                   return FakeServer::send_error(res, 400, "upload_incomplete", "parts are missing");
                 // Checked part by part, then joined while the parts go: one copy of the content.
                 std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
                 EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
                 // The digest here and the join below both take the parts in the container's
                 // order, so that order must be the order of the bytes in the file.
                 for (const auto& [n, bytes] : u->parts) EVP_DigestUpdate(ctx.get(), bytes->data(), bytes->size());
                 std::array<std::uint8_t, 32> digest{};
                 unsigned int len = 0;
                 EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
                 // Compared as text with lower-case hex, so a digest declared in upper case
                 // doesn't match. On a mismatch the session is still in the book, because nothing
                 // has been taken out of it yet.
                 if (text::hex_lower(digest) != u->sha256)
                   return FakeServer::send_error(res, 422, "checksum_mismatch",
                                                 "the content doesn't match its sha256");
                 // Copied out because u is dropped next. Kept any longer, u could hold on to the
                 // part buffers, and resetting them in the join would then free nothing.
                 const std::uint64_t size = u->size;
                 const Placement where = u->where;
                 const std::string sha256 = u->sha256;
                 u.reset();
                 auto taken = server.book().take_upload(id);
                 // The session may have been completed or deleted by another request since it was
                 // looked up above, so its absence has to be handled again.
                 if (!taken) return FakeServer::send_error(res, 404, "not_found", "no such upload");
                 auto content = std::make_shared<std::string>();
                 // Reserving the full size avoids regrowth, which would briefly hold the old and
                 // the new buffer together.
                 content->reserve(size);
                 for (auto& [n, bytes] : taken->parts) {
                   *content += *bytes;
                   bytes.reset();
                 }
                 // The pointer is passed without being moved, because the refusal branch still
                 // cuts the parts out of content.
                 auto placed = server.store().place(where, content, sha256);
                 if (!placed) {
                   // A refused completion (the file changed meanwhile: 412) leaves the session
                   // open, so that the device can report it as a conflict.
                   for (auto& [n, bytes] : taken->parts) {
                     // Parts count from 0. With a part_size of 4 and 10 bytes, they start at 0, 4
                     // and 8 and the last holds 2 bytes. This relies on every part but the last
                     // being full. The min keeps substr from throwing when a start lies past the
                     // end.
                     const std::uint64_t at = n * taken->part_size;
                     bytes = std::make_shared<const std::string>(
                         content->substr(std::min<std::uint64_t>(at, content->size()), taken->part_size));
                   }
                   server.book().put_back(std::move(*taken));
                   return send_refusal(res, placed.error());
                 }
                 FakeServer::send_json(res, 200, {{"item", entry_json(*placed)}});
               });

  server.route("DELETE", "/api/v1/uploads/([^/]+)", Auth::Token,
               [&server](const Call& call, httplib::Response& res) {
                 if (!FakeServer::require_sync_space(call, res)) return;
                 // Taking the session out of the book and dropping the result is the whole
                 // cancellation; a second DELETE finds nothing and gets 404.
                 if (!server.book().take_upload(call.captures[0]))
                   return FakeServer::send_error(res, 404, "not_found", "no such upload");
                 FakeServer::send_json(res, 200, {{"ok", true}});
               });
}

}  // namespace vesk::fake
