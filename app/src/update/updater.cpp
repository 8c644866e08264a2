/*
 * Asks the server for a newer release, downloads its package, checks it and installs it. The
 * Updater is created once, and each Update it offers works with the same settings, token and
 * connection through shared_. The package's bytes pass through the caller's hands: download
 * returns them after the minisign check, verify_download adds the post-quantum signature and the
 * manifest's checks, and install repeats only the manifest's checks before writing. The calls
 * therefore have to come in that order, with the same bytes.
 */
#include "update/updater.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

#include "api/error.hpp"
#include "api/http.hpp"
#include "update/keys.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"
#include "vesk_update_pq.hpp"
#include "version.hpp"

namespace vesk::update {

namespace {

// The release description is a small JSON text.
constexpr std::size_t kDescriptionCap = std::size_t{1} << 20;
constexpr std::size_t kChunkPiece = std::size_t{64} << 10;

}  // namespace

// The scheme, host and port of a URL (Shared keeps the endpoint's).
struct Origin {
  std::string scheme;
  std::string host;
  // Holds the scheme's default when the URL names no port, so an https address with and without
  // :443 compares equal.
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

namespace {

// The scheme, host and port of an http(s) URL; none for any other address.
std::optional<Origin> origin_of(const std::string& url) {
  // The handle is freed at the one exit below, so no return may be added in between.
  CURLU* h = curl_url();
  if (h == nullptr) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    Origin o;
    // curl hands out a copy that has to go back through curl_free, which also accepts the null
    // left by a failed call.
    auto get = [&](CURLUPart part, unsigned flags, std::string& into) {
      char* v = nullptr;
      const bool ok = curl_url_get(h, part, &v, flags) == CURLUE_OK && v != nullptr;
      if (ok) into = v;
      curl_free(v);
      return ok;
    };
    if (get(CURLUPART_SCHEME, 0, o.scheme) && get(CURLUPART_HOST, 0, o.host) &&
        get(CURLUPART_PORT, CURLU_DEFAULT_PORT, o.port)) {
      // Scheme and host don't depend on case but the comparison of origins does, so both are
      // lowered first.
      for (auto* s : {&o.scheme, &o.host}) {
        for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (o.scheme == "http" || o.scheme == "https") out = std::move(o);
    }
  }
  curl_url_cleanup(h);
  return out;
}

Result<std::optional<std::string>> optional_text(const json::Value* v) {
  return json::optional<std::string>(v, [](const json::Value& x) { return json::as_string(x); });
}

}  // namespace

// Filled in by create and only read by the methods below.
struct Shared {
  Settings settings;
  Options options;
  std::string endpoint;
  // Compared with the package address to decide whether the download carries the token.
  Origin origin;
  std::string token;
  std::shared_ptr<api::Http> http;
  // The parsed form of options.running_version. Both the offered version and the one inside the
  // package must be above it.
  Version running;
};

std::string user_agent() {
  return "vesk-sync-updater/" + std::string(app_version()) + " (" + std::string(kPlatform) + ")";
}

Settings built_in_settings() {
  return Settings{std::string(kMinisignUpdateKey), true, true};
}

// The server address is expected without a trailing slash, as the path brings its own.
std::string endpoint(std::string_view server, std::string_view running_version) {
  std::string out(server);
  out += "/api/v1/sync/app/update?platform=";
  out += kPlatform;
  out += "&version=";
  out += running_version;
  out += "&updateKey=2";
  return out;
}

const std::string& Updater::endpoint() const {
  return shared_->endpoint;
}

Result<Updater> Updater::create(std::string_view server, std::string_view token, Settings settings,
                                Options options) {
  auto shared = std::make_shared<Shared>();
  // The namespace is spelled out because plain endpoint would name the member function here.
  shared->endpoint = update::endpoint(server, options.running_version);
  auto origin = origin_of(shared->endpoint);
  if (!origin)
    return fail(Error::other("the server address `" + std::string(server) + "` isn't an http or https URL"));
  if (origin->scheme == "http" && !settings.insecure_transport)
    return fail(Error::other("the update endpoint must use https"));
  // A line break would end the header line early. The length 3 is given because the NUL would
  // otherwise end the text after two characters.
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail(Error::other("the device token can't be sent in a header"));
  auto running = parse_version(options.running_version);
  // Without a parsed version no offer could be compared, so this fails at creation instead of at
  // the first check.
  if (!running) return fail(Error::other("the running version isn't a semantic version"));
  VESK_ASSIGN(shared->http, api::make_http(api::Timeouts{options.timeout, options.timeout}));
  shared->origin = std::move(*origin);
  shared->token = std::string(token);
  shared->running = std::move(*running);
  // Settings and options are moved last, since the checks and the HTTP client above still read
  // them.
  shared->settings = std::move(settings);
  shared->options = std::move(options);
  return Updater(std::move(shared));
}

// An empty optional is a success and means there is nothing to install: the server answered 204,
// or its version isn't above the running one. Errors are kept for failed requests and unusable
// descriptions.
Result<std::optional<Update>> Updater::check() const {
  const Shared& s = *shared_;
  VESK_ASSIGN(auto response, api::Request(s.http, api::Method::Get, s.endpoint, s.token)
                                 .header("Accept", "application/json")
                                 .header("User-Agent", user_agent())
                                 .timeout(s.options.timeout)
                                 .stop_when(s.options.stop)
                                 .send());
  VESK_ASSIGN(response, api::check_response(std::move(response)));
  if (response.status() == 204) return std::optional<Update>{};
  const std::string url = response.url();
  VESK_ASSIGN(std::string text, response.read_all(kDescriptionCap));

  auto unreadable = [&](std::string why) { return fail(api::decode_error(url, std::move(why))); };
  auto value = json::parse(text);
  if (!value) return unreadable(value.error().display());
  if (value->type != json::Value::Type::Object)
    return unreadable(json::describe(*value) + " is no release description");
  // The indexes into f follow this order, so f[5] is platforms. The address and signature are
  // looked up by name further down, because they may lie inside a platform's entry.
  static constexpr json::Field kFields[] = {{"version"},
                                            {"notes", json::Presence::DefaultedNone},
                                            {"pub_date", json::Presence::DefaultedNone},
                                            {"url", json::Presence::DefaultedNone},
                                            {"signature", json::Presence::DefaultedNone},
                                            {"platforms", json::Presence::DefaultedNone}};
  auto fields = json::read_record(*value, "Release", kFields);
  if (!fields) return unreadable(fields.error().display());
  const auto& f = *fields;

  auto version_text = json::as_string(*f[0]);
  if (!version_text) return unreadable("version: " + version_text.error().display());
  const auto version = parse_version(*version_text);
  if (!version) return unreadable("the version `" + *version_text + "` isn't a semantic version");
  // Decided before the other fields are interpreted, so a missing package in an old release is no
  // error. With 1.4.0 running, an offered 1.4.0-rc.1 ends here.
  if (compare(*version, s.running) <= 0) return std::optional<Update>{};

  Update u;
  u.shared_ = shared_;
  // Kept as sent, since check_package may compare it as text with the manifest's version.
  u.version_ = *version_text;
  auto notes = optional_text(f[1]);
  auto pub_date = optional_text(f[2]);
  // When both are unreadable, the error of the notes is the one reported.
  if (!notes || !pub_date) return unreadable((notes ? pub_date : notes).error().display());
  u.notes_ = std::move(*notes);
  u.pub_date_ = std::move(*pub_date);
  // A platforms map names this build's entry; without one the package is at the top level.
  const json::Value* where = &*value;
  // A null platforms counts as absent. Once there is a map, an entry missing from it is an error,
  // and the top level isn't tried.
  if (f[5] != nullptr && !f[5]->is_null()) {
    if (f[5]->type != json::Value::Type::Object) return unreadable("platforms isn't a map");
    where = f[5]->find(kPlatform);
    if (where == nullptr || where->type != json::Value::Type::Object)
      return fail(Error::other("the update has no package for " + std::string(kPlatform)));
  }
  const json::Value* package_url = where->find("url");
  const json::Value* signature = where->find("signature");
  if (package_url == nullptr || signature == nullptr)
    return fail(Error::other("the update's description has no package address or no signature"));
  auto url_text = json::as_string(*package_url);
  auto signature_text = json::as_string(*signature);
  if (!url_text || !signature_text)
    return unreadable((url_text ? signature_text : url_text).error().display());
  u.url_ = std::move(*url_text);
  u.signature_ = std::move(*signature_text);
  u.text_ = std::move(text);
  // Moved only now: where, package_url and signature point into this value, and their texts had to
  // be copied out first.
  u.description_ = std::move(*value);
  return std::optional<Update>(std::move(u));
}

// Collects the whole package in memory and returns it only once its signature holds. on_chunk is
// told piece sizes, not a running sum: a chunk of 150000 bytes is reported as 65536, 65536 and
// 18928. Either callback may be empty.
Result<std::string> Update::download(const ChunkFn& on_chunk, const EndFn& on_end) const {
  const Shared& s = *shared_;
  const auto origin = origin_of(url_);
  if (!origin) return fail(Error::other("the package address `" + url_ + "` isn't an http or https URL"));
  if (origin->scheme == "http" && !s.settings.insecure_transport)
    return fail(Error::other("the package address must use https"));
  // The device token is for the user's server only.
  std::optional<std::string> token;
  // Scheme, host and port must all match: the same host on another port gets no token.
  if (*origin == s.origin) token = s.token;
  VESK_ASSIGN(auto response, api::Request(s.http, api::Method::Get, url_, std::move(token))
                                 .header("Accept", "application/octet-stream")
                                 // The bytes as signed, and a Content-Length that counts them.
                                 .header("Accept-Encoding", "identity")
                                 .header("User-Agent", user_agent())
                                 .timeout(s.options.timeout)
                                 .stop_when(s.options.stop)
                                 .send());
  const auto status = response.status();
  if (status < 200 || status > 299)
    return fail(Error::other("Download request failed with status: " + std::to_string(status) + " " +
                             std::string(api::reason_phrase(status))));

  const auto too_large = [&] {
    return fail(Error::other("the update package is larger than " +
                             std::to_string(s.options.package_cap >> 20) + " MiB"));
  };
  std::optional<std::uint64_t> total;
  if (auto length = response.header("Content-Length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // A length that isn't wholly a number, or overflows, leaves total empty. The download goes on,
    // and on_chunk just gets no total.
    if (ec == std::errc() && end == length->data() + length->size() && !length->empty()) total = n;
  }
  // Spares a hopeless transfer. The header may be absent or wrong, so the loop counts the real
  // bytes as well.
  if (total && *total > s.options.package_cap) return too_large();

  std::string bytes;
  for (;;) {
    VESK_ASSIGN(auto chunk, response.next_chunk());
    if (!chunk) break;
    // Tested before appending, so bytes never holds more than the cap; a package of exactly that
    // size passes.
    if (bytes.size() + chunk->size() > s.options.package_cap) return too_large();
    bytes += *chunk;
    // Told in pieces of at most 64 KiB, however much the connection had buffered.
    for (std::size_t told = 0; on_chunk && told < chunk->size(); told += kChunkPiece)
      on_chunk(std::min(kChunkPiece, chunk->size() - told), total);
  }
  // Marks the end of the transfer, not success: the signature check that follows can still fail.
  if (on_end) on_end();
  VESK_TRY(minisign_verify(bytes, signature_, s.settings.public_key));
  return bytes;
}

// Unpacks the package and holds its manifest against this build, the offer and the running
// version. No signature is checked here, so the bytes must have passed that before.
Result<Package> Update::check_package(std::string_view bytes) const {
  const Shared& s = *shared_;
  VESK_ASSIGN(Package pkg, read_package(bytes));
  if (pkg.platform != kPlatform)
    return fail(
        Error::other("the update package is for " + pkg.platform + ", not for " + std::string(kPlatform)));
  // Compared as text, so 1.2.3 and 1.2.3+a count as different although they have the same
  // precedence.
  if (s.settings.signed_version_required && pkg.version != version_)
    return fail(
        Error::other("the update package holds version " + pkg.version + ", not the offered " + version_));
  // The manifest is part of the signed bytes and the release description isn't, so check's
  // comparison doesn't settle this. An old signed package offered under a newer number is turned
  // down here, even when signed_version_required is off.
  const auto signed_version = parse_version(pkg.version);
  if (!signed_version || compare(*signed_version, s.running) <= 0)
    return fail(Error::other("the update package's version " + pkg.version + " isn't newer than " +
                             s.options.running_version));
  return pkg;
}

// Needs no package bytes, so it can be asked before a download is started.
Result<void> Update::check_installable() const {
  std::filesystem::path target = shared_->options.executable;
  if (target.empty()) {
    VESK_ASSIGN(target, running_executable());
  }
  if (installed_by_system(target))
    return fail(Error::other("Vesk Sync was installed by your system's package manager: update it there."));
  return {};
}

// Returns the path that was replaced, which is the program to restart into.
Result<std::filesystem::path> Update::install(std::string_view bytes) const {
  // Runs before the target is looked up or written, so a refused package leaves the installed
  // program as it was.
  VESK_ASSIGN(const Package pkg, check_package(bytes));
  std::filesystem::path target = shared_->options.executable;
  if (target.empty()) {
    VESK_ASSIGN(target, running_executable());
  }
  VESK_TRY(install_executable(pkg.executable, target));
  return target;
}

Result<Package> verify_download(const Update& update, std::string_view bytes, std::string_view pq_key) {
  // Read from the top level of the description, even when the package itself came from the
  // platforms map. A missing signature and one that isn't text are refused alike.
  const json::Value* pq = update.description().find("pqSignature");
  if (pq == nullptr || pq->type != json::Value::Type::String)
    return fail(Error::other("Vesk offered an update without its post-quantum signature"));
  // Checked before check_package, so the archive is unpacked only after this signature holds.
  // minisign isn't repeated here; download has done that.
  if (auto r = vesk_update_pq::verify_with(bytes, pq->s, pq_key); !r)
    return fail(Error::other(std::string(r.error().message())).context("checking the update"));
  return with_context(update.check_package(bytes), "checking the update");
}

}  // namespace vesk::update
