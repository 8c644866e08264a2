// Short builders of the planner's input records for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "model.hpp"

namespace vesk::test {

using OptText = std::optional<std::string>;
// No id, etag or hash.
inline const OptText kNone = std::nullopt;

// The default size 10 and mtime 1000 match those of local_file, so a base row and a local item
// built with defaults agree on both; pass 11 as one size and only the sizes differ.
inline BaseItem base_file(std::string rel, std::string id, std::string etag, OptText hash, std::int64_t size = 10,
                          std::int64_t mtime = 1000, OptText file_id = std::nullopt) {
  BaseItem b;
  b.rel = std::move(rel);
  b.kind = ItemKind::File;
  b.item_id = std::move(id);
  b.etag = std::move(etag);
  b.hash = std::move(hash);
  b.size = size;
  b.mtime = mtime;
  b.file_id = std::move(file_id);
  return b;
}

inline BaseItem base_dir(std::string rel, std::string id, OptText file_id = std::nullopt) {
  BaseItem b;
  b.rel = std::move(rel);
  b.kind = ItemKind::Dir;
  b.item_id = std::move(id);
  // The same fixed etag as in remote_dir, so a folder's base row and server item agree on it
  // without the test naming one.
  b.etag = "d";
  b.file_id = std::move(file_id);
  return b;
}

// The hash stays empty unless given, whereas base_file makes the caller choose one.
inline LocalItem local_file(std::string rel, std::uint64_t size = 10, std::int64_t mtime = 1000, OptText hash = std::nullopt,
                            OptText file_id = std::nullopt) {
  LocalItem l;
  l.rel = std::move(rel);
  l.size = size;
  l.mtime = mtime;
  l.hash = std::move(hash);
  l.file_id = std::move(file_id);
  return l;
}

inline LocalItem local_dir(std::string rel, OptText file_id = std::nullopt) {
  LocalItem l;
  l.rel = std::move(rel);
  l.is_dir = true;
  l.file_id = std::move(file_id);
  return l;
}

// Sets neither size nor time; is_dir keeps the default of RemoteItem.
inline RemoteItem remote_file(std::string rel, std::string id, std::string etag, OptText hash) {
  RemoteItem r;
  r.rel = std::move(rel);
  r.id = std::move(id);
  r.etag = std::move(etag);
  r.hash = std::move(hash);
  return r;
}

inline RemoteItem remote_dir(std::string rel, std::string id) {
  RemoteItem r;
  r.rel = std::move(rel);
  r.id = std::move(id);
  r.etag = "d";
  r.is_dir = true;
  return r;
}

// Changes a copy through f and returns it, so a named item passed in stays as it was. f must take
// its argument by reference, or its edits are lost.
template <class T, class F>
T with(T v, F&& f) {
  f(v);
  return v;
}

}  // namespace vesk::test
