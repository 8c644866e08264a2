/*
 * Turns the bytes of a downloaded tar into a manifest and a program held in memory, puts such a
 * program on disk in place of an existing one, and starts a program over the current process.
 * Reading touches no file: the archive is walked once, each entry is checked before its data is
 * copied, and the manifest is parsed only after the walk. Installing and restarting share no
 * state, so the caller has to finish the first before the second.
 */
#include "update/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "util/json.hpp"

namespace vesk::update {

namespace {

constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kExecutable = "vesk-sync";
constexpr std::size_t kManifestCap = 64 * 1024;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive may have no text for a failure, and a std::string can't be built from a null pointer.
std::string why(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// Callers pass the sentence without its subject: "has no manifest.json" becomes "the update
// package has no manifest.json".
Error refused(std::string text) {
  return Error::other("the update package " + std::move(text));
}

Result<Package> read_manifest(std::string_view text, Package pkg) {
  auto value = json::parse(text);
  if (!value || value->type != json::Value::Type::Object)
    return fail(refused("has a manifest.json that isn't a JSON object"));
  // The record is read back by position, so this order must match the indexes 0 and 1 below.
  static constexpr json::Field kFields[] = {{"version"}, {"platform"}};
  auto fields = json::read_record(*value, "Manifest", kFields);
  if (!fields) return fail(std::move(fields.error()).context("the update package's manifest.json"));
  auto version = json::as_string(*(*fields)[0]);
  auto platform = json::as_string(*(*fields)[1]);
  if (!version || !platform) return fail(refused("has a manifest.json whose version or platform isn't text"));
  pkg.version = std::move(*version);
  pkg.platform = std::move(*platform);
  return pkg;
}

// write may take fewer bytes than it was given, so the view shrinks by what was taken until it is
// empty. A call interrupted by a signal is repeated.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<Package> read_package(std::string_view bytes) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return fail(Error::other("can't read the update package: out of memory"));
  // Only plain tar is enabled, without a compression filter, so a gzipped tar is refused.
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(refused("isn't a tar archive: " + why(a.get())));

  std::optional<std::string> manifest, executable;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return fail(refused("is damaged: " + why(a.get())));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    // Names are compared whole: "./manifest.json" is refused too.
    const bool known = name == kManifest || name == kExecutable;
    if (!known) return fail(refused("holds \"" + name + "\", which doesn't belong in it"));
    // A hard link has no file type of its own in libarchive, so the type alone wouldn't reveal it.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr)
      return fail(refused("holds \"" + name + "\" as something other than a plain file"));
    auto& slot = name == kManifest ? manifest : executable;
    if (slot) return fail(refused("holds \"" + name + "\" twice"));
    const la_int64_t size = archive_entry_size(entry);
    // The sign is tested before the cast, which would turn a negative size into a huge one. A
    // manifest of 65536 bytes passes, one of 65537 doesn't.
    if (size < 0 || (name == kManifest && static_cast<std::uint64_t>(size) > kManifestCap))
      return fail(refused("holds a manifest.json that is too large"));
    // The header's size is only a claim: an entry can't hold more than the package's bytes, and
    // nothing is set aside for what isn't there.
    if (static_cast<std::uint64_t>(size) > bytes.size())
      return fail(refused("is damaged: \"" + name + "\" claims " + std::to_string(size) +
                          " bytes, more than the whole package holds"));
    std::string data(static_cast<std::size_t>(size), '\0');
    // A short read counts as damage, since the rest of data would stay zero bytes.
    if (size > 0 && archive_read_data(a.get(), data.data(), data.size()) != size)
      return fail(refused("is damaged: " + why(a.get())));
    slot = std::move(data);
  }
  if (!manifest) return fail(refused("has no manifest.json"));
  if (!executable) return fail(refused("has no vesk-sync executable"));
  Package pkg;
  pkg.executable = std::move(*executable);
  return read_manifest(*manifest, std::move(pkg));
}

Result<void> install_executable(std::string_view executable, const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  // The temporary file lies in the target's own folder because rename can't cross file systems.
  // mkostemp overwrites the X's in place, so temp then holds the real name.
  std::string temp = (dir / ".vesk-sync-update-XXXXXX").native();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::io(errno).context("can't write the new version into " + dir.native()));
  auto written = [&]() -> Result<void> {
    // mkostemp creates the file for its owner alone, and fchmod ignores the umask. The fsync has
    // to come before the rename, or a crash could leave the target's name on incomplete data.
    if (::fchmod(fd, 0755) != 0) return fail(Error::io(errno));
    VESK_TRY(write_all(fd, executable));
    if (::fsync(fd) != 0) return fail(Error::io(errno));
    return {};
  }();
  // The descriptor is closed whether or not the writing worked. A failing close is recorded only
  // when nothing failed earlier, so the first error is the one reported.
  if (::close(fd) != 0 && written) written = fail(Error::io(errno));
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = fail(Error::io(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return fail(
        std::move(written.error()).context("can't put the new version in place of " + target.native()));
  }
  // The rename is durable once the folder is synced.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool installed_by_system(const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) return true;
  // One permission class decides, as in the kernel: the owner's, else the group's, else the
  // others'. For a root-owned folder with mode 0755 this gives true for an ordinary user and false
  // for root.
  if (st.st_uid == ::geteuid()) return (st.st_mode & S_IWUSR) == 0;
  // The effective group is tested by itself because getgroups needn't list it.
  bool in_group = st.st_gid == ::getegid();
  if (!in_group) {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    in_group = n > 0 && std::find(groups.begin(), groups.begin() + n, st.st_gid) != groups.begin() + n;
  }
  if (in_group) return (st.st_mode & S_IWGRP) == 0;
  return (st.st_mode & S_IWOTH) == 0;
}

Result<std::vector<std::string>> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in.is_open()) return fail(Error::io(errno).context("can't read the program's arguments"));
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> args;
  std::string all = text.str();
  std::size_t start = 0;
  // Each argument ends with a NUL, so "a\0\0b\0" gives "a", "" and "b". A last piece without a NUL
  // is kept as well.
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

int exec_process(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  // The pointers borrow from argv, which must stay unchanged until execv; execv doesn't write
  // through them.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  ::execv(path.c_str(), raw.data());
  return errno;
}

Result<void> restart(const std::filesystem::path& executable, const std::vector<std::string>& args,
                     const Exec& exec) {
  const int err = exec(executable.native(), args);
  if (err != 0) return fail(Error::io(err).context("can't start " + executable.native() + " again"));
  return {};
}

}  // namespace vesk::update
