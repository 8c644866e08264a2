// The fixed SQL texts of the state store. Values only ever travel as bound parameters. Each
// text is a constant of static storage: the statement cache keys them by address.
#pragma once

#include <string_view>

namespace vesk::state_sql {

// Run as one batch when the store opens: creates only what is missing.
inline constexpr std::string_view kSchema = R"(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
-- A write inside a group of writes keeps what it may have to undo in memory: spilled to a file, a
-- large group paid a file write for every page its statements touched.
PRAGMA temp_store = MEMORY;
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS remote (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  etag TEXT NOT NULL,
  hash TEXT
);
CREATE INDEX IF NOT EXISTS remote_path ON remote(path);
CREATE TABLE IF NOT EXISTS base (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_id TEXT NOT NULL,
  etag TEXT NOT NULL,
  hash TEXT,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  file_id TEXT,
  conflict_id TEXT,
  local_only INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (pair, rel)
);
CREATE INDEX IF NOT EXISTS base_item ON base(pair, item_id);
CREATE INDEX IF NOT EXISTS base_file ON base(pair, file_id);
CREATE TABLE IF NOT EXISTS problems (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  reason TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (pair, rel)
);
CREATE TABLE IF NOT EXISTS uploads (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  upload_id TEXT NOT NULL,
  hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  PRIMARY KEY (pair, rel)
);
-- Fingerprints of files read but not synced yet, so a first sync that stops (a restart, an
-- update) doesn't read them all again. Valid while the size and time match; dropped once the
-- file is synced (its base row has the hash).
CREATE TABLE IF NOT EXISTS hashes (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY (pair, rel)
);
-- Local files by content, to copy one here instead of downloading it (`local_with_hash`). Only
-- contents from 64 KiB up are looked for, so only those are indexed: hashes land all over an
-- index, and a first sync of many small files rewrote most of its pages for every group of rows.
CREATE INDEX IF NOT EXISTS base_hash ON base(hash) WHERE hash IS NOT NULL AND size >= 65536;
CREATE INDEX IF NOT EXISTS hashes_hash ON hashes(hash) WHERE size >= 65536;
-- The open conflicts, read at every status publication: without it that read scans every row.
CREATE INDEX IF NOT EXISTS base_conflict ON base(pair, rel, conflict_id) WHERE conflict_id IS NOT NULL;
-- An item has one synced row per pair, the one last written: the write drops the item's rows at
-- other rels in the same statement, so it needs no savepoint of its own to stay whole.
CREATE TRIGGER IF NOT EXISTS base_one_row_per_item AFTER INSERT ON base BEGIN
  DELETE FROM base WHERE pair = NEW.pair AND item_id = NEW.item_id AND rel != NEW.rel;
END;
CREATE TRIGGER IF NOT EXISTS base_one_row_per_item_moved AFTER UPDATE OF item_id ON base BEGIN
  DELETE FROM base WHERE pair = NEW.pair AND item_id = NEW.item_id AND rel != NEW.rel;
END;
)";

// A row at the server path ?1 or below it. The prefix is taken without trailing slashes so that
// the server root "/" covers every path (a plain `?1 || '/'` would look for "//").
#define VESK_PATH_SUBTREE "(path = ?1 OR substr(path, 1, length(rtrim(?1, '/')) + 1) = rtrim(?1, '/') || '/')"
// A row at the rel ?2 of the pair or below it; "" is the whole pair.
#define VESK_REL_SUBTREE "(?2 = '' OR rel = ?2 OR substr(rel, 1, length(?2) + 1) = ?2 || '/')"

// ---- remote ----
inline constexpr char kRemoteGet[] = "SELECT * FROM remote WHERE id = ?1";
inline constexpr char kRemoteAt[] = "SELECT * FROM remote WHERE path = ?1";
inline constexpr char kRemotePrior[] = "SELECT path, kind FROM remote WHERE id = ?1";
inline constexpr char kRemoteEvict[] = "DELETE FROM remote WHERE path = ?1 AND id != ?2";
// Another item still at the place ?1 that ?2 takes: it goes with everything below it, except the
// rows of ?2's own old folder ?3 ('' when it brings none), which move along. Run for every new
// row of a listing: the path range [?1, ?1 || '0') keeps it to the place's part of the path index.
inline constexpr char kRemoteEvictPlace[] =
    "DELETE FROM remote WHERE path >= ?1 AND path < ?1 || '0' AND id != ?2\n"
    "  AND (path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '/')\n"
    "  AND NOT (?3 != '' AND (path = ?3 OR substr(path, 1, length(?3) + 1) = ?3 || '/'))\n"
    "  AND EXISTS (SELECT 1 FROM remote WHERE path = ?1 AND id != ?2)";
// Before the rows below ?1 move to below ?2: rows outside the moving folder that hold a place
// one of them lands on make way, so no two rows share a path.
inline constexpr char kRemoteEvictLanding[] =
    "DELETE FROM remote WHERE id != ?3 AND NOT (path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '/')\n"
    "  AND path IN (SELECT ?2 || substr(path, length(?1) + 1) FROM remote\n"
    "               WHERE substr(path, 1, length(?1) + 1) = ?1 || '/' AND id != ?3)";
inline constexpr char kRemoteUpsert[] =
    "INSERT INTO remote (id, path, kind, size, mtime, etag, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "             ON CONFLICT(id) DO UPDATE SET path = excluded.path, kind = excluded.kind, size = "
    "excluded.size,\n"
    "               mtime = excluded.mtime, etag = excluded.etag, hash = excluded.hash";
// remote_put of an item with nothing to make way, as one statement: its id is new or its row
// already lies at the path, and no other item holds the path. Otherwise it writes nothing.
inline constexpr char kRemotePutInPlace[] =
    "INSERT INTO remote (id, path, kind, size, mtime, etag, hash)\n"
    "  SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE NOT EXISTS (SELECT 1 FROM remote WHERE path = ?2 AND id != ?1)\n"
    "  ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, size = excluded.size, mtime = excluded.mtime,\n"
    "    etag = excluded.etag, hash = excluded.hash WHERE remote.path = excluded.path";
// The moving item ?3 itself is left out: moved below its old place, its new row lies there too.
inline constexpr char kRemoteMoveSubtree[] =
    "UPDATE remote SET path = ?2 || substr(path, length(?1) + 1)\n"
    "                 WHERE substr(path, 1, length(?1) + 1) = ?1 || '/' AND id != ?3";
inline constexpr char kRemotePathOf[] = "SELECT path FROM remote WHERE id = ?1";
inline constexpr char kRemoteDeleteUnder[] = "DELETE FROM remote WHERE " VESK_PATH_SUBTREE;
// The subtree's rows lie in the path range [top, top || '0') ('0' follows '/'), which the path
// index reads directly; the exact test then drops siblings such as "top-x" inside that range.
inline constexpr char kRemoteSelectUnder[] =
    "SELECT * FROM remote WHERE path >= rtrim(?1, '/') AND path < rtrim(?1, '/') || '0' AND " VESK_PATH_SUBTREE;
inline constexpr char kRemoteClear[] = "DELETE FROM remote";

// ---- base ----
inline constexpr char kBaseGet[] = "SELECT * FROM base WHERE pair = ?1 AND rel = ?2";
inline constexpr char kBaseByItem[] = "SELECT * FROM base WHERE pair = ?1 AND item_id = ?2";
inline constexpr char kBaseByFile[] = "SELECT * FROM base WHERE pair = ?1 AND file_id = ?2 LIMIT 1";
inline constexpr char kBaseUnder[] = "SELECT * FROM base WHERE pair = ?1 AND " VESK_REL_SUBTREE;
// kBaseUnder for a rel other than "": the key range [rel, rel || '0') holds the subtree.
inline constexpr char kBaseUnderRel[] =
    "SELECT * FROM base WHERE pair = ?1 AND rel >= ?2 AND rel < ?2 || '0' AND " VESK_REL_SUBTREE;
inline constexpr char kBaseDeleteUnder[] = "DELETE FROM base WHERE pair = ?1 AND " VESK_REL_SUBTREE;
// The schema's triggers drop the item's rows at other rels of the pair.
inline constexpr char kBaseUpsert[] =
    "INSERT INTO base (pair, rel, kind, item_id, etag, hash, size, mtime, file_id, conflict_id, local_only)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
    "             ON CONFLICT(pair, rel) DO UPDATE SET kind = excluded.kind, item_id = excluded.item_id, "
    "etag = excluded.etag,\n"
    "               hash = excluded.hash, size = excluded.size, mtime = excluded.mtime, file_id = "
    "excluded.file_id,\n"
    "               conflict_id = excluded.conflict_id, local_only = excluded.local_only";
// Clears the destination ?2 of a move, sparing the rows of the source ?3: moving "a/b" up to
// "a" must not delete the rows it is about to move.
inline constexpr char kBaseReparentClear[] =
    "DELETE FROM base WHERE pair = ?1 AND " VESK_REL_SUBTREE
    " AND NOT (rel = ?3 OR substr(rel, 1, length(?3) + 1) = ?3 || '/')";
// The moved rows wait under the pair id stored as a blob, which no text key equals, so a rel
// being rewritten never meets one still waiting for its turn ("a/b/b" -> "a/b" before "a/b" -> "a").
inline constexpr char kBaseReparentStage[] =
    "UPDATE base SET pair = CAST(?1 AS BLOB), rel = ?3 || substr(rel, length(?2) + 1)\n"
    "             WHERE pair = ?1 AND (rel = ?2 OR substr(rel, 1, length(?2) + 1) = ?2 || '/')";
inline constexpr char kBaseReparentLand[] = "UPDATE base SET pair = ?1 WHERE pair = CAST(?1 AS BLOB)";
// The pair has rows with a local identity, and none on device ?2: those identities sort in
// [?2, ?3), "i<device>:" up to "i<device>;".
inline constexpr char kBaseOnlyElsewhere[] =
    "SELECT EXISTS (SELECT 1 FROM base WHERE pair = ?1 AND file_id IS NOT NULL) "
    "AND NOT EXISTS (SELECT 1 FROM base WHERE pair = ?1 AND file_id >= ?2 AND file_id < ?3)";
// Read straight through the table: the (pair, rel) index holds no kind, and going through it
// looked up every row of the pair in the table, one page read each, every pass.
inline constexpr char kBaseFileCount[] = "SELECT COUNT(*) FROM base NOT INDEXED WHERE pair = ?1 AND kind = 'file'";
inline constexpr char kForgetBase[] = "DELETE FROM base WHERE pair = ?1";
inline constexpr char kForgetProblems[] = "DELETE FROM problems WHERE pair = ?1";
inline constexpr char kForgetUploads[] = "DELETE FROM uploads WHERE pair = ?1";
inline constexpr char kForgetHashes[] = "DELETE FROM hashes WHERE pair = ?1";
inline constexpr char kLocalWithHash[] =
    "SELECT pair, rel, size, mtime FROM base WHERE hash = ?1 AND size >= 65536 AND kind = 'file'\n"
    "             UNION ALL\n"
    "             SELECT pair, rel, size, mtime FROM hashes WHERE hash = ?1 AND size >= 65536\n"
    "             LIMIT 8";
// The content indexes made before they held only what is looked for; dropped once, so the
// schema batch makes them anew.
inline constexpr char kWideHashIndexes[] =
    "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN ('base_hash', 'hashes_hash') "
    "AND sql NOT LIKE '%size >= 65536'";
inline constexpr char kConflicts[] =
    "SELECT pair, rel, conflict_id FROM base WHERE conflict_id IS NOT NULL ORDER BY pair, rel";

// ---- meta, problems, uploads, hashes ----
inline constexpr char kMetaGet[] = "SELECT value FROM meta WHERE key = ?1";
inline constexpr char kMetaSet[] =
    "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
inline constexpr char kMetaDelete[] = "DELETE FROM meta WHERE key = ?1";
inline constexpr char kProblemSet[] =
    "INSERT INTO problems (pair, rel, reason, at) VALUES (?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT(pair, rel) DO UPDATE SET reason = excluded.reason, at = excluded.at";
inline constexpr char kProblemClear[] = "DELETE FROM problems WHERE pair = ?1 AND rel = ?2";
inline constexpr char kProblemsDeleteUnder[] = "DELETE FROM problems WHERE pair = ?1 AND " VESK_REL_SUBTREE;
inline constexpr char kProblems[] = "SELECT pair, rel, reason, at FROM problems ORDER BY pair, rel";
inline constexpr char kUploadGet[] = "SELECT upload_id, hash, size FROM uploads WHERE pair = ?1 AND rel = ?2";
inline constexpr char kUploadPut[] =
    "INSERT INTO uploads (pair, rel, upload_id, hash, size) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(pair, rel) DO UPDATE SET upload_id = excluded.upload_id, hash = excluded.hash, "
    "size = excluded.size";
inline constexpr char kUploadDelete[] = "DELETE FROM uploads WHERE pair = ?1 AND rel = ?2";
inline constexpr char kHashGet[] =
    "SELECT hash FROM hashes WHERE pair = ?1 AND rel = ?2 AND size = ?3 AND mtime = ?4";
inline constexpr char kHashPut[] =
    "INSERT INTO hashes (pair, rel, size, mtime, hash) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(pair, rel) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, hash = "
    "excluded.hash";
inline constexpr char kHashDelete[] = "DELETE FROM hashes WHERE pair = ?1 AND rel = ?2";
inline constexpr char kHashAny[] = "SELECT 1 FROM hashes WHERE pair = ?1 LIMIT 1";
inline constexpr char kUploadAny[] = "SELECT 1 FROM uploads LIMIT 1";

#undef VESK_PATH_SUBTREE
#undef VESK_REL_SUBTREE

}  // namespace vesk::state_sql
