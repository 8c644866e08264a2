// A real temporary folder for a test, removed with everything in it at the end.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::test {

class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& under = {}) {
    std::filesystem::path base = under;
    if (base.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string templ = (base / "vesk-test-XXXXXX").native();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + base.native());
    root_ = templ;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    // Folders a test made unreadable must be opened up before they can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(root_.c_str(), 0700);
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  // The root joined with rel, byte for byte.
  std::filesystem::path path(std::string_view rel) const { return root_.native() + "/" + std::string(rel); }

  // Writes a file (and the folders above it).
  std::filesystem::path write(std::string_view rel, std::string_view content = {}) const {
    auto p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("can't write " + p.native());
    return p;
  }
  std::filesystem::path mkdir(std::string_view rel) const {
    auto p = path(rel);
    std::filesystem::create_directories(p);
    return p;
  }
  std::filesystem::path symlink(const std::filesystem::path& target, std::string_view rel) const {
    auto p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
    return p;
  }
  bool exists(std::string_view rel) const {
    struct stat st;
    return ::lstat(path(rel).c_str(), &st) == 0;
  }
  std::string read(std::string_view rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path root_;
};

// Adds text at the end of a file, creating it if need be.
inline void append(const std::filesystem::path& p, std::string_view text = "x") {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

}  // namespace vesk::test
