// The self-updater facility: asks the user's server for a newer version, downloads the package
// with the minisign check, and installs it in place of the running program.
//
// An Updater is built for one server address and device token and asks the update endpoint;
// an Update is what a check found: the release description as sent, its version and notes, and
// the download and install operations. Both are cheap to copy and safe to use from any thread.
// The device token only ever goes to the server's own origin: a package address on another
// scheme, host or port is fetched without it, and so is a redirect that leaves the origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "update/package.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "version.hpp"

namespace vesk::update {

// The platform word of this build: in the endpoint's query and as the release's platforms entry.
inline constexpr std::string_view kPlatform = "linux-x86_64";
// "vesk-sync-updater/{version} (linux-x86_64)"
std::string user_agent();
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(300);
// A package larger than this is refused: announced, before reading, or while it arrives.
inline constexpr std::uint64_t kPackageCap = std::uint64_t{256} << 20;

// The facility's settings, as the application's configuration holds them.
struct Settings {
  std::string public_key;               // minisign: base64 of the whole two-line public-key file
  bool insecure_transport = true;       // plain http allowed for the endpoint and the package
  bool signed_version_required = true;  // the signed manifest must name the offered version
};

// The built-in settings, with the built-in minisign key.
Settings built_in_settings();

struct Options {
  std::chrono::milliseconds timeout = kRequestTimeout;
  std::string running_version{app_version()};
  std::uint64_t package_cap = kPackageCap;
  std::filesystem::path executable;  // replaced by install; empty: the running executable
  api::StopCheck stop;               // asked during requests; true ends them as interrupted
};

// "{server}/api/v1/sync/app/update?platform={platform}&version={running}&updateKey=2"
std::string endpoint(std::string_view server, std::string_view running_version);

// Told the length of each chunk and the length that Content-Length announced (none without it).
using ChunkFn = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using EndFn = std::function<void()>;

struct Shared;

class Update {
 public:
  const std::string& version() const { return version_; }
  const std::optional<std::string>& notes() const { return notes_; }
  const std::optional<std::string>& pub_date() const { return pub_date_; }
  const std::string& package_url() const { return url_; }
  // The release description exactly as the server sent it, and read.
  const std::string& description_text() const { return text_; }
  const json::Value& description() const { return description_; }

  // Fetches the package and checks its minisign signature; the bytes that were signed.
  Result<std::string> download(const ChunkFn& on_chunk, const EndFn& on_end) const;
  // After both signatures passed: the signed manifest must name this update's version and this
  // platform, and that version must be newer than the running one.
  Result<Package> check_package(std::string_view bytes) const;
  // Fails with a sentence for the user when the program's folder belongs to the system (a
  // package manager's install), where it can't be replaced in place.
  Result<void> check_installable() const;
  // Puts the package's executable in place of the running one (Options::executable); the path
  // it wrote, the one to restart.
  Result<std::filesystem::path> install(std::string_view bytes) const;

 private:
  friend class Updater;
  std::shared_ptr<const Shared> shared_;
  std::string version_;
  std::optional<std::string> notes_;
  std::optional<std::string> pub_date_;
  std::string url_;
  std::string signature_;
  std::string text_;
  json::Value description_;
};

class Updater {
 public:
  // Fails on a server address that isn't an http(s) URL and on a token that can't be a header.
  static Result<Updater> create(std::string_view server, std::string_view token, Settings settings,
                                Options options = {});

  // One request to the update endpoint: an update, none (204, or a version that isn't newer than
  // the running one), or the error.
  Result<std::optional<Update>> check() const;

  const std::string& endpoint() const;

 private:
  explicit Updater(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

// What the installation does with a downloaded package between the two signatures and the
// install: the "pqSignature" text of the description (its absence is an error of its own), the
// post-quantum check against `pq_key`, and the signed manifest; the last two under the context
// "checking the update".
Result<Package> verify_download(const Update& update, std::string_view bytes, std::string_view pq_key);

}  // namespace vesk::update
