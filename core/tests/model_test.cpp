/*
 * Pins down two things: how path text is joined, split and compared, and how one Entry is read
 * from and written to JSON. The path tests are tables of input and expected result, plus a round
 * trip that joins a root with a relative path and takes it apart again. The reader tests build
 * their text from a shared set of required fields, compare accepted spellings with one plain
 * Entry, and match refusals by a piece of the error text.
 */
#include "model.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

struct PathCase {
  const char* in;
  const char* want;
};

TEST(ModelPaths, ParentRelAndBaseName) {
  // The split is at the last slash, so "a/" has parent "a" and an empty base name. With no slash
  // the parent is empty, the same result as for "/a".
  const PathCase parents[] = {{"a/b/c", "a/b"}, {"a", ""}, {"", ""}, {"a/", "a"}, {"/a", ""}};
  for (const auto& c : parents) EXPECT_EQ(model::parent_rel(c.in), c.want) << c.in;
  const PathCase names[] = {{"a/b/c", "c"}, {"c", "c"}, {"", ""}, {"a/", ""}};
  for (const auto& c : names) EXPECT_EQ(model::base_name(c.in), c.want) << c.in;
}

TEST(ModelPaths, RemotePath) {
  struct Case {
    const char* root;
    const char* rel;
    const char* want;
  };
  // Trailing slashes of the root are dropped before joining, however many there are: "//" with "x"
  // gives "/x". An empty rel yields the root itself, and a root that trims to nothing becomes "/".
  const Case cases[] = {{"/Docs", "a/b", "/Docs/a/b"}, {"/Docs/", "a", "/Docs/a"}, {"/Docs", "", "/Docs"},
                        {"/", "a", "/a"},              {"/", "", "/"},            {"", "", "/"},
                        {"//", "x", "/x"}};
  for (const auto& c : cases) EXPECT_EQ(model::remote_path(c.root, c.rel), c.want) << c.root << " " << c.rel;
}

TEST(ModelPaths, RelOf) {
  struct Case {
    const char* root;
    const char* path;
    std::optional<std::string> want;
  };
  // No value means the path lies outside the root, while an empty string means it is the root. The
  // match is case-sensitive and must end at a slash, so "/Docs2/a" is not under "/Docs". For
  // "/Docs//a" only one separator is removed, leaving "/a".
  const Case cases[] = {{"/Docs", "/Docs/a/b", "a/b"}, {"/Docs/", "/Docs", ""},  {"/Docs", "/Docs/", ""},
                        {"/Docs", "/Docs2/a", {}},     {"/Docs", "/docs/a", {}}, {"/Docs", "/Doc", {}},
                        {"/", "/a/b", "a/b"},          {"", "//a", "a"},         {"/Docs", "/Docs//a", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(model::rel_of(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(ModelPaths, RemotePathThenRelOfRoundTrips) {
  for (const char* root : {"/", "", "/Docs", "/Docs/", "/a/b c/ü", "//"}) {
    // "a//b" and "a/" must come back unchanged, so neither function may tidy up slashes inside the
    // relative part.
    for (const char* rel : {"a", "a/b", "ü/x y", "a//b", "a/"}) {
      EXPECT_EQ(model::rel_of(root, model::remote_path(root, rel)), std::optional<std::string>(rel))
          << root << " " << rel;
    }
  }
}

TEST(ModelPaths, AtOrUnder) {
  EXPECT_TRUE(model::is_at_or_under("a/b", "a"));
  EXPECT_TRUE(model::is_at_or_under("a", "a"));
  EXPECT_TRUE(model::is_at_or_under("x", ""));
  // A shared prefix is not enough: the ancestor must be followed by a slash or be the whole path.
  // An empty ancestor contains "x".
  EXPECT_FALSE(model::is_at_or_under("ab", "a"));
  EXPECT_FALSE(model::is_at_or_under("/Docs/ab", "/Docs/a"));
}

// Has no braces, so obj can append more fields; the extra text must therefore start with its own
// comma. parentId and hash are left out because the reader accepts an entry without them.
constexpr const char* kRequired =
    R"("id":"i1","name":"a.txt","path":"/Docs/a.txt","type":"file","size":12,"mtime":1700000000000,"etag":"e1")";

std::string obj(const std::string& extra) { return "{" + std::string(kRequired) + extra + "}"; }

TEST(EntryReader, AcceptedForms) {
  auto plain = Entry::from_json_text(obj(""));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->id, "i1");
  EXPECT_EQ(plain->parent_id, std::nullopt);
  EXPECT_EQ(plain->hash, std::nullopt);
  EXPECT_EQ(plain->kind, ItemKind::File);
  EXPECT_EQ(plain->size, 12u);
  EXPECT_EQ(plain->mtime, 1700000000000);

  // These must read equal to the plain entry: null counts as absent, unknown keys are skipped,
  // outer whitespace is allowed. In array form the position names the field, and the final hash
  // may be left out, giving eight elements.
  const std::string same[] = {
      obj(R"(,"parentId":null,"hash":null)"),
      obj(R"(,"extra":{"nested":[1,{"x":null}]})"),
      " \n\t" + obj("") + "\r\n ",
      R"(["i1",null,"a.txt","/Docs/a.txt","file",12,1700000000000,"e1"])",
      R"(["i1",null,"a.txt","/Docs/a.txt","file",12,1700000000000,"e1",null])",
  };
  for (const auto& text : same) {
    auto e = Entry::from_json_text(text);
    ASSERT_TRUE(e) << text << ": " << e.error().display();
    EXPECT_EQ(*e, *plain) << text;
  }

  auto full = Entry::from_json_text(obj(R"(,"parentId":"p","hash":"abc")"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->parent_id, "p");
  EXPECT_EQ(full->hash, "abc");

  // The type may also be an object whose single key is the variant name with a null value. The
  // time is signed, so -5 is valid.
  auto dir = Entry::from_json_text(R"({"id":"d","name":"x","path":"/x","type":{"dir":null},"size":0,"mtime":-5,"etag":"e"})");
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ(dir->kind, ItemKind::Dir);
  EXPECT_EQ(dir->mtime, -5);

  // The extremes of both integer types must survive exactly, which a detour through double would
  // not allow.
  auto max = Entry::from_json_text(
      R"({"id":"d","name":"x","path":"/x","type":"file","size":18446744073709551615,"mtime":-9223372036854775808,"etag":"e"})");
  ASSERT_TRUE(max) << max.error().display();
  EXPECT_EQ(max->size, UINT64_MAX);
  EXPECT_EQ(max->mtime, INT64_MIN);
}

TEST(EntryReader, RefusedForms) {
  struct Case {
    std::string text;
    std::string error_contains;
  };
  // Leaves out id, size and mtime so that the number cases can supply their own.
  const std::string base = R"("name":"a","path":"/a","type":"file","etag":"e")";
  const Case cases[] = {
      {"{" + base + R"(,"id":"i","size":-1,"mtime":0})", "invalid value: integer `-1`, expected u64"},
      {"{" + base + R"(,"id":"i","size":1.0,"mtime":0})", "floating point `1.0`"},
      {"{" + base + R"(,"id":"i","size":1e3,"mtime":0})", "floating point"},
      {"{" + base + R"(,"id":"i","size":1,"mtime":9223372036854775808})", "expected i64"},
      {"{" + base + R"(,"id":"i","size":18446744073709551616,"mtime":0})", "floating point"},
      {R"({"id":"i","name":"a","path":"/a","type":"File","size":1,"mtime":0,"etag":"e"})",
       "unknown variant `File`, expected `file` or `dir`"},
      {R"({"id":"i","name":"a","path":"/a","type":"folder","size":1,"mtime":0,"etag":"e"})", "unknown variant"},
      {R"({"id":"i","name":"a","path":"/a","type":null,"size":1,"mtime":0,"etag":"e"})", "invalid type: null"},
      {R"({"id":"i","id":"i","name":"a","path":"/a","type":"file","size":1,"mtime":0,"etag":"e"})",
       "duplicate field `id`"},
      {R"({"hash":null,"hash":null,"id":"i","name":"a","path":"/a","type":"file","size":1,"mtime":0,"etag":"e"})",
       "duplicate field `hash`"},
      {R"({"name":"a","path":"/a","type":"file","size":1,"mtime":0,"etag":"e"})", "missing field `id`"},
      {R"({"id":"i","name":"a","path":"/a","type":"file","size":1,"mtime":0})", "missing field `etag`"},
      {R"({"id":null,"name":"a","path":"/a","type":"file","size":1,"mtime":0,"etag":"e"})", "invalid type: null"},
      {R"({"id":5,"name":"a","path":"/a","type":"file","size":1,"mtime":0,"etag":"e"})", "expected a string"},
      {R"(["i",null,"a","/a","file",1,0])", "invalid length 7, expected struct Entry with 9 elements"},
      {R"(["i",null,"a","/a","file",1,0,"e",null,"x"])", "invalid length 10, expected struct Entry with 9 elements"},
      {R"("just a string")", "expected struct Entry"},
      {"null", "invalid type: null, expected struct Entry"},
      {"5", "expected struct Entry"},
      {obj("") + " x", "parse error"},
      {obj("") + obj(""), "parse error"},
      {"", "parse error"},
      {"\xEF\xBB\xBF" + obj(""), "parse error at line 1, column 1"},
      {obj("") + std::string("\0 x", 3), "parse error"},
      {obj("") + "\n " + std::string("\0", 1), "parse error at line 2, column 2"},
  };
  for (const auto& c : cases) {
    auto e = Entry::from_json_text(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_NE(e.error().display().find(c.error_contains), std::string::npos)
        << c.text << " gave: " << e.error().display();
  }
}

TEST(EntryReader, DeepNestingIsRefusedNotCrashed) {
  // The nesting sits under an unknown key, so the depth limit has to hold even for values the
  // reader would otherwise ignore.
  std::string deep = "{" + std::string(kRequired) + R"(,"x":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  auto e = Entry::from_json_text(deep);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().display().find("recursion limit"), std::string::npos);
}

TEST(EntryWriter, ObjectFormReadsBack) {
  Entry e{"i", "p", "n", "/n", ItemKind::Dir, 3, -4, "e", "h"};
  // Compares the exact text, so key order is part of the expectation.
  EXPECT_EQ(e.to_json().dump(),
            R"({"id":"i","parentId":"p","name":"n","path":"/n","type":"dir","size":3,"mtime":-4,"etag":"e","hash":"h"})");
  auto back = Entry::from_json_text(e.to_json().dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

TEST(ItemKindColumn, OnlyExactDirIsDir) {
  EXPECT_EQ(item_kind_from_column("dir"), ItemKind::Dir);
  // Unlike the JSON reader, which refuses an unknown type, the column reader falls back to File.
  for (const char* t : {"DIR", "Dir", "file", "", "folder"}) EXPECT_EQ(item_kind_from_column(t), ItemKind::File) << t;
}

}  // namespace
}  // namespace vesk
