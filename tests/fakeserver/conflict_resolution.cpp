/*
 * Carries out the answer to a conflict by writing the held upload into the store. apply_resolution
 * takes the session out of the book, joins its parts, works out where the item stands now and
 * places the content there, over the item or under a name from free_name_beside.
 */
#include "conflict_resolution.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include "model.hpp"
#include "util/text.hpp"

namespace vesk::fake {

namespace {

std::string child_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  return out + std::string(name);
}

}  // namespace

std::string free_name_beside(const Store& store, std::string_view folder, std::string_view name) {
  const auto dot = name.rfind('.');
  // A dot in first place starts no extension: ".env" gives ".env (2)", "a.tar.gz" gives "a.tar
  // (2).gz".
  const bool has_ext = dot != std::string_view::npos && dot > 0;
  const std::string stem(has_ext ? name.substr(0, dot) : name);
  const std::string ext(has_ext ? name.substr(dot) : std::string_view());
  for (int n = 2;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!store.stat(child_path(folder, candidate))) return candidate;
  }
}

void apply_resolution(Store& store, SyncBook& book, const ConflictRecord& conflict, std::string_view resolution) {
  auto session = book.take_upload(conflict.upload_id);
  // Taken before the answer is looked at, so "server" uses up the session too. A session short of
  // parts writes nothing.
  if (resolution == "server" || !session || session->parts.size() != session->part_count) return;

  auto content = std::make_shared<std::string>();
  for (const auto& [n, bytes] : session->parts) *content += *bytes;
  const std::string sha = sha256_hex(*content);

  Placement where = session->where;
  where.if_match.reset();
  where.by_server = true;
  // The item may have moved since the upload began, so its present path wins over the session's.
  if (auto item = store.item(conflict.item_id)) {
    where.parent_path = model::parent_rel(item->path);
    if (where.parent_path.empty()) where.parent_path = "/";
    where.name = item->name;
  }
  if (resolution == "computer") {
    // The server's version isn't lost: it stays in the recycle bin. That is the file at the
    // path, the conflict's item or, when another device replaced it since, the new one.
    if (auto replaced = store.stat(child_path(where.parent_path, where.name))) store.keep_version(replaced->id);
    where.on_conflict = "overwrite";
  } else {
    where.name = free_name_beside(store, where.parent_path, where.name);
    where.on_conflict = "fail";
  }
  (void)store.place(where, std::move(content), sha);
}

}  // namespace vesk::fake
