// Which items of a pair are never synced: the built-in names, build folders beside their build
// tool's marker files, and the pair's own ".veskignore" (gitignore syntax).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace vesk {

namespace ignore {

// True when one name (a single component) is a built-in ignored name, compared in lower case.
bool is_default_ignored(std::string_view name);

// The marker files that make a folder of this lower-case name a build folder ("target", "build"),
// in the order they are tried; empty for every other name.
std::span<const std::string_view> build_markers(std::string_view lower_name);

// The compiled rules of one ignore file, in gitignore syntax.
class Matcher;

}  // namespace ignore

class IgnoreRules {
 public:
  // The built-in rules plus the rules of ".veskignore" in the root. Never fails: an unusable file
  // adds nothing, a malformed line is left out.
  static IgnoreRules load(const std::filesystem::path& root);

  // True when the item at rel (a file, or a folder when is_dir) is ignored. The pair root ("") never is.
  bool is_ignored(std::string_view rel, bool is_dir) const;

  // is_ignored for an entry of a folder listing whose folder is itself not ignored: only the last
  // component and the item itself need testing, which is what a walk of the tree asks for.
  bool is_ignored_entry(std::string_view rel, bool is_dir) const;

  // The custom rules alone: true when a folder above rel is ignored (no "!" rule brings back
  // what lies under it), or else when the last pattern matching rel is an ignore pattern. False
  // without a ".veskignore".
  bool custom_ignored(std::string_view rel, bool is_dir) const;
  bool has_custom_rules() const { return custom_ != nullptr; }

  const std::filesystem::path& root() const { return root_; }

  // True when ".veskignore" in the root is no longer the file these rules were read from: made,
  // removed, replaced or written since.
  bool changed_on_disk() const;

 private:
  // What the rules file was when it was read; none when there was no regular file to read.
  struct Stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    std::int64_t mtime_ns;
    std::int64_t ctime_ns;
    bool operator==(const Stamp&) const = default;
  };
  static std::optional<Stamp> stamp_of(const struct ::stat& st);
  static std::optional<Stamp> stamp_at(const std::filesystem::path& root);

  IgnoreRules() = default;
  // The custom rules' verdict on rel alone: none when no pattern matches it.
  std::optional<bool> custom_decide(std::string_view rel, bool is_dir) const;
  bool is_build_folder(std::string_view parent_rel, std::string_view name) const;

  std::filesystem::path root_;
  std::shared_ptr<const ignore::Matcher> custom_;
  std::optional<Stamp> stamp_;
};

}  // namespace vesk
