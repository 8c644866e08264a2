/*
 * Decides whether an item is left out of syncing, asking in turn the built-in names, the marker
 * files beside a folder, and the patterns of ".veskignore". Loading splits that file into lines,
 * parses each into tokens and collects the usable ones in a Matcher, which lets the last matching
 * pattern win. Built-in names are compared in lower case, custom patterns with their exact
 * letters. After loading, the queries leave the rules unchanged, but the build-folder test and the
 * change check look at the disk again when asked. A walk may use the short per-entry query once
 * the folders above have passed; other callers need the full one.
 */
#include "ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "model.hpp"
#include "util/dirwalk.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vesk {

namespace ignore {

namespace {

// Compared whole with the lowered name, so an entry holding a capital letter would match nothing.
constexpr std::array<std::string_view, 5> kExactNames = {".git", ".venv", ".gradle", "__pycache__",
                                                         "node_modules"};

// Already in lower case; "*" is any run of characters, "?" exactly one.
constexpr std::array<std::string_view, 36> kPatterns = {
    ".vesk",
    ".vesk-*",
    "*.vesk-part",
    ".*.vesk-rename",  // a rename cut short between its two steps
    ".vesk-sync",
    "@eadir",
    "#recycle",
    "#snapshot",
    ".synologyworkingdirectory",
    "*@synoresource",
    "*@synoeastream",
    ".recycle",
    ".ds_store",
    "._*",
    ".appledouble",
    ".appledb",
    ".appledesktop",
    ".trashes",
    ".temporaryitems",
    ".spotlight-v100",
    ".fseventsd",
    ".localized",
    "icon\r",
    "*.photoslibrary",
    "*.photolibrary",
    "*.musiclibrary",
    "*.tvlibrary",
    "photo booth library",
    "thumbs.db",
    "desktop.ini",
    "$recycle.bin",
    "system volume information",
    "~$*",
    "~wrl*.tmp",
    "~wrd*.tmp",
    ".~lock.*#",
};

// Marker names are looked up on disk with exactly these letters, while the folder's own name is
// lowered first: "Target" beside "Cargo.toml" counts as a build folder.
constexpr std::array<std::string_view, 2> kTargetMarkers = {"Cargo.toml", "pom.xml"};
constexpr std::array<std::string_view, 8> kBuildMarkers = {
    "build.gradle",   "build.gradle.kts", "settings.gradle", "settings.gradle.kts",
    "CMakeLists.txt", "package.json",     "pyproject.toml",  "setup.py"};

// The built-in comparison: an equal character or "?" is tried before "*", so a "*" in the
// pattern first matches a literal "*" in the name, and a star met that way is not remembered.
template <class C>
bool star_match(std::basic_string_view<C> pat, std::basic_string_view<C> name) {
  // On a mismatch the latest star takes one more character and matching resumes after it. With
  // "*.vesk-part" and "a.b.vesk-part", the star takes "a", fails at "b" after the first dot, then
  // grows to "a.b" and the rest fits. Retrying the latest star is enough, since a longer run for
  // an earlier one can't open a new match.
  std::size_t j = 0, k = 0;
  bool starred = false;
  std::size_t star_j = 0, star_k = 0;
  while (k < name.size()) {
    if (j < pat.size() && (pat[j] == C('?') || pat[j] == name[k])) {
      ++j;
      ++k;
    } else if (j < pat.size() && pat[j] == C('*')) {
      starred = true;
      star_j = j;
      star_k = k;
      ++j;
    } else if (starred) {
      ++star_k;
      k = star_k;
      j = star_j + 1;
    } else {
      return false;
    }
  }
  while (j < pat.size() && pat[j] == C('*')) ++j;
  // Stars left over match nothing, so "._*" accepts the bare name "._".
  return j == pat.size();
}

// Copying byte by byte into char32_t is right only while the patterns are plain ASCII; a pattern
// with other characters would need decoding.
const std::vector<std::u32string>& wide_patterns() {
  static const std::vector<std::u32string> wide = [] {
    std::vector<std::u32string> out;
    for (auto p : kPatterns) out.emplace_back(p.begin(), p.end());
    return out;
  }();
  return wide;
}

// Calls `fn` with the lower-case form of a name; an ASCII name of a usual length is lowered on
// the stack, since a scan asks this of every entry.
template <class Fn>
auto with_lower(std::string_view name, Fn&& fn) {
  // Also the size of the stack buffer, so the length test must stay in step with it. The view
  // handed to `fn` dies when this function returns: `fn` must not return or keep a piece of it.
  constexpr std::size_t kShort = 256;
  if (name.size() <= kShort && unicode::is_ascii(name)) {
    char buf[kShort];
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return fn(std::string_view(buf, name.size()));
  }
  const std::string lower = unicode::to_lower(name);
  return fn(std::string_view(lower));
}

// Expects a name already lowered. An ASCII name is matched byte by byte; any other is decoded
// first, so that one pattern step covers a whole character and not a part of its UTF-8 bytes.
bool is_default_ignored_lower(std::string_view lower) {
  for (auto exact : kExactNames)
    if (lower == exact) return true;
  if (unicode::is_ascii(lower)) {
    for (auto p : kPatterns)
      if (star_match<char>(p, lower)) return true;
    return false;
  }
  auto cps = unicode::code_points(lower);
  for (const auto& p : wide_patterns())
    if (star_match<char32_t>(p, cps)) return true;
  return false;
}

}  // namespace

bool is_default_ignored(std::string_view name) { return with_lower(name, is_default_ignored_lower); }

// The spans point at static arrays, so the result outlives the temporary lower-case name it was
// chosen by.
std::span<const std::string_view> build_markers(std::string_view lower_name) {
  if (lower_name == "target") return kTargetMarkers;
  if (lower_name == "build") return kBuildMarkers;
  return {};
}

// ---- gitignore patterns ----

namespace {

enum PosixClass : std::uint32_t {
  kAlnum = 1 << 0,
  kAlpha = 1 << 1,
  kBlank = 1 << 2,
  kCntrl = 1 << 3,
  kDigit = 1 << 4,
  kGraph = 1 << 5,
  kLower = 1 << 6,
  kPrint = 1 << 7,
  kPunct = 1 << 8,
  kSpace = 1 << 9,
  kUpper = 1 << 10,
  kXdigit = 1 << 11,
};

}  // namespace

// The parsed patterns live in ignore's own namespace: Matcher, declared in the header, holds them.
struct CharClass {
  // Applied last, to the combined result of ranges and named classes: "[!a-c[:digit:]]" refuses
  // both "b" and "7" and accepts "x".
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::uint32_t posix = 0;

  bool contains(char32_t c) const {
    bool in = false;
    for (auto [lo, hi] : ranges)
      if (c >= lo && c <= hi) in = true;
    // The named classes cover ASCII alone; a letter such as "é" is in none of them, and so is
    // accepted by "[^[:alpha:]]".
    if (!in && posix != 0 && c < 0x80) {
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      bool graph = c > 0x20 && c < 0x7F;
      in = ((posix & kAlnum) && (alpha || digit)) || ((posix & kAlpha) && alpha) ||
           ((posix & kBlank) && (c == ' ' || c == '\t')) || ((posix & kCntrl) && (c < 0x20 || c == 0x7F)) ||
           ((posix & kDigit) && digit) || ((posix & kGraph) && graph) ||
           ((posix & kLower) && c >= 'a' && c <= 'z') || ((posix & kPrint) && (graph || c == ' ')) ||
           ((posix & kPunct) && graph && !alpha && !digit) ||
           ((posix & kSpace) && (c == ' ' || (c >= 9 && c <= 13))) ||
           ((posix & kUpper) && c >= 'A' && c <= 'Z') ||
           ((posix & kXdigit) && (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    }
    return in != negated;
  }
};

// One step of a parsed pattern. `ch` has a meaning for Lit alone and `cls`, an index into the
// pattern's `classes`, for Class alone.
struct Token {
  enum Kind : std::uint8_t {
    Lit,    // this character
    One,    // "?": one character but "/"
    Class,  // "[...]": one character of the class, never "/"
    Star,   // "*": any run without "/"
    Rest,   // a trailing "**": anything
    AnyA,   // "**/" at a component boundary: zero or more whole folders ...
    AnyB,   // ... inside one of those folders
  };
  Kind kind;
  char32_t ch = 0;
  std::uint32_t cls = 0;
};

// AnyA must be followed directly by its AnyB: the matcher jumps from one to the other by fixed
// offsets.
struct Pattern {
  std::vector<Token> tokens;
  std::vector<CharClass> classes;
  bool negated = false;
  bool dir_only = false;
  bool whole_path = false;  // else matched against the last component only
};

namespace {

std::optional<std::uint32_t> posix_class(std::u32string_view name) {
  static constexpr std::pair<std::u32string_view, std::uint32_t> kNames[] = {
      {U"alnum", kAlnum}, {U"alpha", kAlpha}, {U"blank", kBlank}, {U"cntrl", kCntrl},
      {U"digit", kDigit}, {U"graph", kGraph}, {U"lower", kLower}, {U"print", kPrint},
      {U"punct", kPunct}, {U"space", kSpace}, {U"upper", kUpper}, {U"xdigit", kXdigit}};
  for (auto [n, v] : kNames)
    if (n == name) return v;
  return std::nullopt;
}

// Parses the class starting at p[i] == '['; returns the index after its "]", none when malformed.
std::optional<std::size_t> parse_class(std::u32string_view p, std::size_t i, CharClass& cls) {
  // On failure `cls` may be half filled, so the caller has to throw it away.
  std::size_t j = i + 1;
  if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
    cls.negated = true;
    ++j;
  }
  bool first = true;
  for (;;) {
    if (j >= p.size()) return std::nullopt;
    char32_t c = p[j];
    // A "]" standing first, even after "!" or "^", is an ordinary member: "[]a]" holds "]" and
    // "a".
    if (c == U']' && !first) return j + 1;
    first = false;
    // In "[[:digit:]_]" the name is cut out between "[:" and ":]", and reading goes on at "_". An
    // unknown name makes the whole line malformed.
    if (c == U'[' && j + 1 < p.size() && p[j + 1] == U':') {
      auto end = p.find(U":]", j + 2);
      if (end == std::u32string_view::npos) return std::nullopt;
      auto v = posix_class(p.substr(j + 2, end - j - 2));
      if (!v) return std::nullopt;
      cls.posix |= *v;
      j = end + 2;
      continue;
    }
    if (c == U'\\') {
      if (++j >= p.size()) return std::nullopt;
      c = p[j];
    }
    ++j;
    // A "-" right before the closing "]" is no range: "[a-]" holds "a" and "-", while "[a-c]"
    // becomes the single pair a, c.
    if (j + 1 < p.size() && p[j] == U'-' && p[j + 1] != U']') {
      std::size_t k = j + 1;
      if (p[k] == U'\\' && ++k >= p.size()) return std::nullopt;
      cls.ranges.emplace_back(c, p[k]);  // a reversed range holds nothing
      j = k + 1;
    } else {
      cls.ranges.emplace_back(c, c);
    }
  }
}

// Trailing spaces go unless escaped with a backslash.
std::u32string_view trim_trailing_spaces(std::u32string_view s) {
  // End of the text to keep, moved past each escaped pair and each character other than a space.
  // For "a", a backslash and two spaces it stops at 3: the escaped space stays, the second goes.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == U'\\' && i + 1 < s.size()) {
      i += 2;
      end = i;
    } else if (s[i] != U' ') {
      end = ++i;
    } else {
      ++i;
    }
  }
  return s.substr(0, end);
}

enum class Parsed { Pattern, Skip, Malformed };

// Fills `out` as it goes, so it needs a fresh Pattern for each line, and the result is usable only
// when Parsed::Pattern comes back.
Parsed parse_line(std::u32string_view line, Pattern& out) {
  if (line.empty() || line[0] == U'#') return Parsed::Skip;
  line = trim_trailing_spaces(line);
  if (!line.empty() && line[0] == U'!') {
    out.negated = true;
    line.remove_prefix(1);
  }
  // Taken off before the search for "/" below, so "out/" still matches a folder of that name at
  // any depth.
  if (!line.empty() && line.back() == U'/') {
    out.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return Parsed::Skip;
  // Looked for before the leading "/" is removed: "/out" is thereby tied to the root, though its
  // tokens are the same as those of "out".
  out.whole_path = line.find(U'/') != std::u32string_view::npos;
  if (line[0] == U'/') line.remove_prefix(1);
  if (line.empty()) return Parsed::Skip;

  for (std::size_t i = 0; i < line.size();) {
    char32_t c = line[i];
    if (c == U'\\') {
      if (i + 1 >= line.size()) return Parsed::Malformed;
      out.tokens.push_back({Token::Lit, line[i + 1]});
      i += 2;
    } else if (c == U'*') {
      std::size_t run = i;
      while (run < line.size() && line[run] == U'*') ++run;
      bool at_start = i == 0 || line[i - 1] == U'/';
      // When the run reaches the end of the line, one of the other branches takes it before or
      // without reading line[run], which would lie outside.
      bool at_end = run == line.size();
      if (run - i >= 2 && at_start && at_end) {
        out.tokens.push_back({Token::Rest});
        i = run;
      } else if (run - i >= 2 && at_start && line[run] == U'/') {
        out.tokens.push_back({Token::AnyA});
        out.tokens.push_back({Token::AnyB});
        i = run + 1;
      } else {
        // A longer run that isn't a whole component acts as a single star: "a**b" doesn't match
        // across "/".
        out.tokens.push_back({Token::Star});
        i = run;
      }
    } else if (c == U'?') {
      out.tokens.push_back({Token::One});
      ++i;
    } else if (c == U'[') {
      CharClass cls;
      auto next = parse_class(line, i, cls);
      if (!next) return Parsed::Malformed;
      out.tokens.push_back({Token::Class, 0, static_cast<std::uint32_t>(out.classes.size())});
      out.classes.push_back(std::move(cls));
      i = *next;
    } else {
      out.tokens.push_back({Token::Lit, c});
      ++i;
    }
  }
  return Parsed::Pattern;
}

// Runs the pattern as a small automaton over the text; every epsilon move goes forward, so one
// ascending sweep closes a state set.
bool glob_match(const Pattern& p, std::u32string_view text) {
  const auto& t = p.tokens;
  const std::size_t n = t.size();
  // State i means that token i is next, and state n that the pattern is used up. The buffers are
  // kept per thread to save allocations, and are reset here because the last pattern may have had
  // another length.
  thread_local std::vector<std::uint8_t> cur, next;
  cur.assign(n + 1, 0);
  next.assign(n + 1, 0);
  auto close = [&](std::vector<std::uint8_t>& s) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!s[i]) continue;
      if (t[i].kind == Token::Star || t[i].kind == Token::Rest) s[i + 1] = 1;
      // Skips the pair for "no folder at all"; i + 2 stays within n + 1 states because AnyB always
      // follows.
      if (t[i].kind == Token::AnyA) s[i + 2] = 1;
    }
  };
  cur[0] = 1;
  close(cur);
  for (char32_t c : text) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!cur[i]) continue;
      const auto& tok = t[i];
      switch (tok.kind) {
        case Token::Lit:
          if (c == tok.ch) next[i + 1] = 1;
          break;
        case Token::One:
          if (c != U'/') next[i + 1] = 1;
          break;
        case Token::Class:
          if (c != U'/' && p.classes[tok.cls].contains(c)) next[i + 1] = 1;
          break;
        case Token::Star:
          if (c != U'/') next[i] = 1;
          break;
        case Token::Rest:
          next[i] = 1;
          break;
        case Token::AnyA:
          if (c != U'/') next[i + 1] = 1;
          break;
        case Token::AnyB:
          // A "/" ends the folder and returns to AnyA, which may enter another or let the rest of
          // the pattern begin. On "a/x/b", "x" leads to AnyB, "/" back to AnyA, and "b" is then
          // tried against the token after the pair.
          next[c == U'/' ? i - 1 : i] = 1;
          break;
      }
    }
    close(next);
    for (auto v : next) any = any || v;
    if (!any) return false;
    cur.swap(next);
  }
  // Only the state after the whole text counts, so a pattern that fits just the beginning doesn't
  // match.
  return cur[n] != 0;
}

}  // namespace

class Matcher {
 public:
  void add(Pattern p) { patterns_.push_back(std::move(p)); }

  // The last pattern that matches decides; none when no pattern matches.
  std::optional<bool> decide(std::string_view rel, bool is_dir) const {
    auto text = unicode::code_points(rel);
    std::u32string_view whole(text);
    auto slash = whole.rfind(U'/');
    auto last = slash == std::u32string_view::npos ? whole : whole.substr(slash + 1);
    // With "*.log" followed by "!keep.log", "keep.log" meets the later line first and gives false,
    // while "a.log" falls through to the earlier one and gives true.
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
      if (it->dir_only && !is_dir) continue;
      if (glob_match(*it, it->whole_path ? whole : last)) return !it->negated;
    }
    return std::nullopt;
  }

 private:
  std::vector<Pattern> patterns_;
};

}  // namespace ignore

namespace {

// The text of the pair's rules file; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_rules_file(const std::filesystem::path& root) {
  auto path = root / ".veskignore";
  // Non-blocking, so that a named pipe in its place can't hold the caller up.
  dirwalk::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  // Asked of the open descriptor, not the path, so the file tested is the one read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

IgnoreRules IgnoreRules::load(const std::filesystem::path& root) {
  IgnoreRules rules;
  rules.root_ = root;
  // Taken before the read: a write during it shows as a change later.
  rules.stamp_ = stamp_at(root);
  auto text = read_rules_file(root);
  // The stamp is already set, so a file that can't be used isn't reported as changed until it is
  // altered. An empty but readable file differs: it gets a matcher without patterns.
  if (!text) return rules;
  std::string_view rest(*text);
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);  // a byte-order mark, as Git allows
  auto matcher = std::make_shared<ignore::Matcher>();
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    ignore::Pattern p;
    auto cps = unicode::code_points(line);
    if (ignore::parse_line(cps, p) == ignore::Parsed::Pattern) matcher->add(std::move(p));
  }
  rules.custom_ = std::move(matcher);
  return rules;
}

// Anything but a regular file gets no stamp, the same as no file.
std::optional<IgnoreRules::Stamp> IgnoreRules::stamp_of(const struct ::stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return Stamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<IgnoreRules::Stamp> IgnoreRules::stamp_at(const std::filesystem::path& root) {
  struct stat st {};
  if (::stat((root / ".veskignore").c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// Two empty stamps are equal, so a root that had no rules file and still has none reads as
// unchanged. A failed stat is an empty stamp too, and differs from a filled one.
bool IgnoreRules::changed_on_disk() const { return stamp_at(root_) != stamp_; }

// Looks for the markers in the parent, beside the folder: "app/target" counts when
// "app/Cargo.toml" is a regular file or a link to one. A parent that can't be opened gives false.
bool IgnoreRules::is_build_folder(std::string_view parent_rel, std::string_view name) const {
  auto markers = ignore::with_lower(name, ignore::build_markers);
  if (markers.empty()) return false;
  auto dir = dirwalk::open_folder(root_, parent_rel);
  if (!dir) return false;
  for (auto marker : markers) {
    struct stat st;
    if (::fstatat(dir->get(), std::string(marker).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

std::optional<bool> IgnoreRules::custom_decide(std::string_view rel, bool is_dir) const {
  if (!custom_) return std::nullopt;
  return custom_->decide(rel, is_dir);
}

// As in Git, an item under an ignored folder can't be brought back by a "!" rule: a walk never
// enters that folder, so every other verdict on the item (scan, watcher, gathering) must agree.
bool IgnoreRules::custom_ignored(std::string_view rel, bool is_dir) const {
  if (!custom_ || rel.empty()) return false;
  // For "a/b/c.txt" this asks about "a" and "a/b" as folders; the item itself is asked last, with
  // its own kind.
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    if (custom_decide(rel.substr(0, slash), true).value_or(false)) return true;
  }
  return custom_decide(rel, is_dir).value_or(false);
}

bool IgnoreRules::is_ignored(std::string_view rel, bool is_dir) const {
  if (rel.empty()) return false;
  auto comps = dirwalk::components(rel);
  for (auto c : comps)
    if (ignore::is_default_ignored(c)) return true;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    // The last component of a file's path can't be a build folder; those before it are folders in
    // any case.
    if (i + 1 == comps.size() && !is_dir) break;
    // Relies on the components being views into rel: in "app/target/x", "target" starts at 4, so
    // the parent is the first 3 characters, "app".
    auto parent = i == 0 ? std::string_view()
                         : rel.substr(0, static_cast<std::size_t>(comps[i].data() - rel.data() - 1));
    if (is_build_folder(parent, comps[i])) return true;
  }
  return custom_ignored(rel, is_dir);
}

bool IgnoreRules::is_ignored_entry(std::string_view rel, bool is_dir) const {
  auto name = model::base_name(rel);
  if (ignore::is_default_ignored(name)) return true;
  if (is_dir) {
    auto slash = rel.rfind('/');
    if (is_build_folder(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash), name)) return true;
  }
  // The folders above aren't tested again, so an item under an ignored one could pass here; the
  // caller must not have entered such a folder.
  return custom_decide(rel, is_dir).value_or(false);
}

}  // namespace vesk
