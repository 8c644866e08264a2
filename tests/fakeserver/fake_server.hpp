// A loopback fake of the Vesk server for tests: a real HTTP server on 127.0.0.1 (ephemeral port)
// that models the accounts, device tokens and the sync space's store in memory, records every
// request, and injects faults (error answers, malformed bodies, stalls, dropped connections).
//
// Routes live in route files (routes_*.cpp), each adding its handlers through `route()`; a route
// is a method and a regular expression over the decoded path. Every request passes, in order:
// the request log, the injected faults of its method and path, then the first matching route
// (404 with the server's error body when none matches). A new route file declares its
// add_*_routes function at the end of this header and the constructor calls it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "event_hub.hpp"
#include "store.hpp"
#include "sync_book.hpp"

namespace vesk::fake {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kLoggedBodyBytes = 16 * 1024;

// One request as the server received it.
struct LoggedRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent: raw path and query
  std::string query;   // the raw text after "?", empty when none
  Headers params;      // the decoded query parameters, in order
  Headers headers;     // as received
  // A JSON body whole; of any other (file contents) the first kLoggedBodyBytes, the rest known by
  // its length and hash, so a log of large transfers doesn't hold them all again.
  std::string body;
  std::uint64_t body_size = 0;
  std::string body_sha256;  // lower-case hexadecimal
  int remote_port = 0;    // tells connections apart
  int status = 0;         // the answer's status; 0 while it is still being answered
  std::uint64_t seq = 0;  // arrival order, from 1

  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  std::optional<std::string> param(std::string_view key) const;
};

// A fault that replaces the answer of a method and path.
struct Fault {
  enum class Kind { Respond, StallBeforeHead, StallInBody, DropInBody, CutBody, IgnoreRange, Delay };

  Kind kind = Kind::Respond;
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;
  std::size_t cut = 0;  // body bytes sent before a stall or a drop
  // A stall ends by itself after this long (zero: only release_stalls() or the server's stop
  // ends it).
  std::chrono::milliseconds release_after{0};

  // An answer with this status and raw body.
  static Fault respond(int status, std::string body, std::string content_type = "application/json");
  // The server's error body {"error": {"code", "message"[, "details"]}}.
  static Fault error(int status, std::string code, std::string message, nlohmann::json details = nullptr);
  // A success answer whose body is the given text.
  static Fault malformed(std::string body);
  static Fault redirect(int status, std::string location);
  // No answer head until release_stalls() or the server stops.
  static Fault stall();
  // The same fault, ending by itself after `delay`.
  Fault released_after(std::chrono::milliseconds delay) const;
  // The head and the first `cut` bytes of the body, then nothing until released.
  static Fault stall_in_body(std::string body, std::size_t cut, int status = 200);
  // The head (announcing the whole length) and `cut` bytes, then the connection is closed.
  static Fault drop_in_body(std::string body, std::size_t cut, int status = 200);
  // The route answers as usual, but the connection is closed after `cut` bytes of its body.
  static Fault cut_body(std::size_t cut);
  // The route answers as if the request carried no Range and no If-Range header.
  static Fault ignore_range();
  // The route answers as usual, but only after this long (or a release).
  static Fault delay(std::chrono::milliseconds how_long);
};

struct Account {
  std::int64_t id = 0;
  std::string username;
  std::string password;
  std::optional<std::string> second_factor;  // the one code the account accepts, when it asks for one
  std::optional<std::string> avatar;
  std::optional<std::string> accent;

  nlohmann::json user_json() const;
};

// What a route handler gets besides the response to fill.
struct Call {
  const httplib::Request& req;
  std::vector<std::string> captures;  // the route's capture groups
  const Account* account = nullptr;   // set for routes that require a device token

  std::optional<std::string> param(std::string_view key) const;
};

using Handler = std::function<void(const Call&, httplib::Response&)>;

enum class Auth { None, Token };

// The update endpoint's offer and the packages it points at (routes_update.cpp).
class UpdateShelf {
 public:
  // The release description the endpoint answers with (200); none: 204 No Content.
  void offer(std::optional<std::string> description);
  // A package served at "/packages/{name}", with a Content-Length or chunked without one.
  void put_package(std::string name, std::string bytes, bool announce_length = true);

  struct Package {
    std::string bytes;
    bool announce_length = true;
  };
  std::optional<std::string> offered() const;
  std::optional<Package> package(const std::string& name) const;

  // While held, the endpoint's answers wait (at most a minute) until let go, and then answer the
  // offer of that moment: a test decides when a check ends.
  void hold();
  void let_go();
  std::size_t held() const;  // answers waiting now
  // The endpoint's answer: waits while held, then the offer.
  std::optional<std::string> answer();
  // Downloads of packages with a Content-Length send their first `offset` bytes and then wait
  // while held: a test sees a download part-way. None: packages are sent whole.
  void pause_downloads_at(std::optional<std::size_t> offset);
  std::optional<std::size_t> download_pause() const;
  // Waits while held (at most a minute).
  void wait_while_held();

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::size_t held_ = 0;
  std::optional<std::string> offer_;
  std::optional<std::size_t> pause_at_;
  std::map<std::string, Package, std::less<>> packages_;
};

class FakeServer {
 public:
  struct Options {
    std::string version = "1.0.0";
    std::uint64_t part_size = 8 * 1024 * 1024;
    bool quick_transfers = true;
    bool issue_tokens = true;       // an out-of-date server answers sign-ins without a token
    std::size_t page_limit = 1000;  // the most entries one listing page holds
    int port = 0;                   // 0: an ephemeral port
    bool tls = false;               // HTTPS with a fresh self-signed certificate (no client trusts it)
    bool weak_etags = false;        // downloads carry W/"etag", which never satisfies an If-Range
    bool moves_report_contents = true;  // off: the feed reports a moved folder without its contents
    bool compress = true;               // off: answers are never compressed
    // A request body is read into a buffer of its announced length, not one that doubles as it
    // grows (a 1 GiB upload would pass through a 2 GiB buffer): for the memory of benchmarks.
    bool reserve_bodies = false;
  };

  FakeServer();
  explicit FakeServer(Options options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" ("https://" with tls)
  std::string url() const;
  Options& options() { return options_; }

  // Accounts and device tokens.
  std::int64_t add_account(std::string username, std::string password,
                           std::optional<std::string> second_factor = std::nullopt);
  std::optional<Account> account(std::string_view username) const;
  std::optional<Account> account_by_id(std::int64_t id) const;
  void set_account(const Account& account);
  // A device token for the account, as a sign-in would issue it.
  std::string issue_token(std::string_view username, std::string_view device_name = "test device");
  void revoke_token(std::string_view token);
  bool token_valid(std::string_view token) const;
  // The device name given when the token was issued.
  std::optional<std::string> token_device(std::string_view token) const;

  // The sync space's store (safe to use from the test while the server runs).
  Store& store() { return store_; }
  // Upload sessions, conflicts and devices.
  SyncBook& book() { return book_; }
  // Resolves a conflict as the user would in the server's web interface, and announces it on the
  // event stream as "conflict". False when there is no such conflict.
  bool resolve_conflict(std::string_view id, std::string resolution, std::int64_t at = 0);
  // The live event streams; every change to the store is broadcast as "changes".
  EventHub& events() { return *events_; }
  UpdateShelf& updates() { return updates_; }

  // Faults: the next `times` requests of this method and decoded path get the fault instead of
  // their answer (times < 0: every request until cleared), after `after` of them were answered
  // as usual.
  void inject(std::string method, std::string path, Fault fault, int times = 1, int after = 0);
  // The same for every decoded path the regular expression matches whole ("any session's part 2":
  // "/api/v1/uploads/[^/]+/parts/2").
  void inject_matching(std::string method, std::string pattern, Fault fault, int times = 1, int after = 0);
  // The same for requests whose query parameter `key` holds `value` (the download of one item).
  void inject_for(std::string method, std::string path, std::string key, std::string value, Fault fault,
                  int times = 1);
  // Every request whose decoded path the expression matches whole gets the fault with this
  // probability (0..1), drawn from the server's own generator, until cleared.
  void inject_at_rate(std::string method, std::string pattern, Fault fault, double rate);
  // Seeds the generator of inject_at_rate, so that a test's seed fixes which requests it hits
  // for a given order of requests.
  void seed_faults(std::uint64_t seed);
  void clear_faults();
  // An outage: while on, every request's connection is closed before its answer is whole, and
  // the open event streams end. Its start ends the stalls too, closing their connections.
  // Requests are still logged.
  void set_outage(bool on);
  bool outage() const { return outage_.load(); }
  // Lets the stalls of every request logged so far go on, also those whose stall hasn't begun yet
  // (stalls in the body then close their connection).
  void release_stalls();

  // The request log.
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_to(std::string_view path) const;
  // The sequence number of the newest request (0: none yet).
  std::uint64_t last_seq() const;
  void clear_requests();

  // Adds a route. Routes added earlier win. With Auth::Token the handler runs only for a valid
  // device token; other requests get 401 with the server's error body.
  void route(std::string method, std::string pattern, Auth auth, Handler handler);

  // Helpers for handlers.
  static void send_json(httplib::Response& res, int status, const nlohmann::json& body);
  static void send_error(httplib::Response& res, int status, std::string_view code, std::string_view message,
                         const nlohmann::json& details = nullptr);
  // False (and a 400 answer) when the request doesn't name the sync space.
  static bool require_sync_space(const Call& call, httplib::Response& res);
  // Waits until released or stopping (at most a minute, so a forgotten stall can't hang a test;
  // at most `limit` when one is given).
  void wait_for_release(std::chrono::milliseconds limit = std::chrono::minutes(1));

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Auth auth;
    Handler handler;
  };
  struct Injected {
    std::string method;
    std::string path;
    Fault fault;
    int times;
    int after = 0;
    std::optional<std::regex> pattern;  // matches the path instead of `path` when present
    double rate = 1.0;                  // below 1: fired at this rate, never used up
    std::optional<std::pair<std::string, std::string>> param = std::nullopt;  // a query parameter it must carry
  };

  void dispatch(const httplib::Request& req, httplib::Response& res);
  // `arrived`: the release count when the request was logged.
  bool apply_fault(const httplib::Request& req, httplib::Response& res, std::optional<std::size_t>& cut,
                   std::uint64_t arrived);
  // Waits (mu_ held through `lock`) until the release count passes `generation`, or stopping.
  void wait_for_release(std::unique_lock<std::mutex>& lock, std::uint64_t generation, std::chrono::milliseconds limit);
  const Account* authenticate(const httplib::Request& req, httplib::Response& res, Account& storage);
  void log_status(std::uint64_t seq, int status);

  Options options_;
  std::shared_ptr<EventHub> events_ = std::make_shared<EventHub>();
  Store store_;
  SyncBook book_;
  UpdateShelf updates_;
  std::unique_ptr<httplib::Server> http_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable released_;
  std::uint64_t release_generation_ = 0;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<Injected> faults_;
  std::atomic<bool> outage_{false};
  std::mt19937_64 fault_random_{0};
  std::deque<LoggedRequest> log_;
  std::uint64_t log_counter_ = 0;
  std::vector<Account> accounts_;
  struct Token {
    std::string token;
    std::int64_t account_id;
    std::string device_name;
  };
  std::vector<Token> tokens_;
  std::uint64_t token_counter_ = 0;
};

// The route files.
void add_account_routes(FakeServer& server);
void add_file_routes(FakeServer& server);
void add_catalogue_routes(FakeServer& server);
void add_transfer_routes(FakeServer& server);
void add_bookkeeping_routes(FakeServer& server);
void add_event_routes(FakeServer& server);
void add_update_routes(FakeServer& server);

}  // namespace vesk::fake
