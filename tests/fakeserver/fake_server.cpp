#include "fake_server.hpp"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "conflict_resolution.hpp"
#include "tls_cert.hpp"
#include "util/text.hpp"

namespace vesk::fake {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // casts.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string hex32(std::uint64_t a, std::uint64_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint64_t v : {a, b}) {
    // Takes the highest four bits first, so each number gives 16 digits with its leading zeros
    // kept.
    for (int i = 60; i >= 0; i -= 4) out += kDigits[(v >> i) & 0xF];
  }
  return out;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query's parameters in the order sent (httplib's own map loses it).
Headers parse_query(std::string_view q) {
  Headers out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    // Splits at the first "=", so "k=a=b" gives k the value "a=b". A name without "=" gets an
    // empty value, and the empty piece in "a=1&&b" is skipped.
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(part), "");
    } else {
      out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
  }
  return out;
}

nlohmann::json error_json(std::string_view code, std::string_view message, const nlohmann::json& details) {
  nlohmann::json err = {{"code", code}, {"message", message}};
  if (!details.is_null()) err["details"] = details;
  return {{"error", err}};
}

// Lets the answer's body stop after `cut` bytes (the head still announces the whole length).
void cut_answer(httplib::Response& res, std::size_t cut) {
  // An answer with a plain body is first turned into one with a provider, so that the cut below
  // has a single form to wrap. The body is shared because httplib calls the provider after this
  // function has returned.
  if (!res.content_provider_) {
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    // The response's headers can hold a name twice, and set_content_provider adds the type again.
    res.headers.erase("Content-Type");
    res.set_content_provider(body->size(), type,
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               sink.write(body->data() + offset, length);
                               return true;
                             });
  }
  auto inner = res.content_provider_;
  // With a body of 100 bytes and a cut of 30, the first call is trimmed to 30 bytes and the next,
  // at offset 30, ends the connection.
  res.content_provider_ = [inner, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    if (offset >= cut) return false;  // closes the connection short of the announced length
    return inner(offset, std::min(length, cut - offset), sink);
  };
}

}  // namespace

// ---- records --------------------------------------------------------------------------------

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t LoggedRequest::header_count(std::string_view name) const {
  // Lets a test tell a header sent twice from one sent once, which header() can't, as it returns
  // the first match.
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& h) { return iequals(h.first, name); }));
}

std::optional<std::string> LoggedRequest::param(std::string_view key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Fault Fault::respond(int status, std::string body, std::string content_type) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

Fault Fault::error(int status, std::string code, std::string message, nlohmann::json details) {
  return respond(status, error_json(code, message, details).dump());
}

Fault Fault::malformed(std::string body) {
  return respond(200, std::move(body));
}

Fault Fault::redirect(int status, std::string location) {
  Fault f = respond(status, {}, "text/plain");
  f.headers.emplace_back("Location", std::move(location));
  return f;
}

Fault Fault::stall() {
  Fault f;
  f.kind = Kind::StallBeforeHead;
  // The status sent once the stall is over, unless an outage ended it.
  f.status = 503;
  return f;
}

// Returns a changed copy, so it can follow another maker, as in
// Fault::stall().released_after(...). The stall then ends by itself after the delay. A delay of
// zero falls back to one minute, and longer ones are held to one minute too.
Fault Fault::released_after(std::chrono::milliseconds delay) const {
  Fault f = *this;
  f.release_after = delay;
  return f;
}

Fault Fault::stall_in_body(std::string body, std::size_t cut, int status) {
  Fault f = respond(status, std::move(body));
  f.kind = Kind::StallInBody;
  f.cut = cut;
  return f;
}

Fault Fault::drop_in_body(std::string body, std::size_t cut, int status) {
  Fault f = respond(status, std::move(body));
  f.kind = Kind::DropInBody;
  f.cut = cut;
  return f;
}

// Unlike drop_in_body, this has no body of its own: the request goes on to its route, and the real
// answer is cut.
Fault Fault::cut_body(std::size_t cut) {
  Fault f;
  f.kind = Kind::CutBody;
  f.cut = cut;
  return f;
}

// Uses release_after as the length of the wait, after which the request is handled as usual.
// release_stalls ends the wait early.
Fault Fault::delay(std::chrono::milliseconds how_long) {
  Fault f;
  f.kind = Kind::Delay;
  f.release_after = how_long;
  return f;
}

Fault Fault::ignore_range() {
  Fault f;
  f.kind = Kind::IgnoreRange;
  return f;
}

nlohmann::json Account::user_json() const {
  nlohmann::json u = {{"id", id}, {"username", username}};
  // A missing avatar or accent is sent as null, not left out.
  u["avatar"] = avatar ? nlohmann::json(*avatar) : nlohmann::json(nullptr);
  u["accent"] = accent ? nlohmann::json(*accent) : nlohmann::json(nullptr);
  return u;
}

std::optional<std::string> Call::param(std::string_view key) const {
  std::string k(key);
  // Tells a parameter that is absent (nullopt) from one sent empty, which get_param_value alone
  // would not.
  if (!req.has_param(k)) return std::nullopt;
  return req.get_param_value(k);
}

// ---- the server -----------------------------------------------------------------------------

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    // mkdtemp writes the folder's name over the X's, so this must be a writable array.
    char dir_template[] = "/tmp/vesk-fake-tls-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) throw std::runtime_error("can't make a folder for the test certificate");
    auto files = write_self_signed(dir);
    http_ = std::make_unique<httplib::SSLServer>(files.cert.c_str(), files.key.c_str());
    // The server has loaded the certificate and key in its constructor, so the files can go at
    // once.
    std::filesystem::remove_all(dir);
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  // Stalled answers and (later) event streams each hold a worker.
  http_->new_task_queue = [] { return new httplib::ThreadPool(48); };
  // Head and body go out in separate sends: without this the body waits for the client's
  // delayed ACK of the head, ~40 ms an answer, which no real server adds.
  http_->set_tcp_nodelay(true);
  // High enough that a long run doesn't have its connection closed for the number of requests; an
  // idle one still ends after 3 seconds.
  http_->set_keep_alive_max_count(100000);
  http_->set_keep_alive_timeout(3);
  // A hang guard only: a sanitized client on a busy machine can leave a large download unread for
  // longer than the library's 5 s, and a server that gives up then cuts the download short.
  http_->set_write_timeout(std::chrono::seconds(120));
  if (options_.reserve_bodies) {
    http_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      // Runs before the body is read; the request is no one else's yet.
      if (req.has_header("Content-Length")) {
        auto announced = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
        // Makes room for the whole body at once, so a large upload isn't copied again and again as
        // the string grows. The announced length is capped at 4 GiB.
        const_cast<std::string&>(req.body).reserve(std::min<unsigned long long>(announced, 4ull << 30));
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  // One pattern takes all paths, so dispatch logs requests for unknown endpoints and can apply
  // faults to them as well.
  for (const char* pattern : {".*"}) {
    http_->Get(pattern, handler);
    http_->Post(pattern, handler);
    http_->Put(pattern, handler);
    http_->Delete(pattern, handler);
    http_->Patch(pattern, handler);
  }

  store_.set_moves_report_contents(options_.moves_report_contents);
  // dispatch takes the first route that matches, so the order of these calls decides where
  // patterns overlap. They come before the listening thread starts, so no request finds the table
  // half filled.
  add_account_routes(*this);
  add_file_routes(*this);
  add_catalogue_routes(*this);
  add_transfer_routes(*this);
  add_bookkeeping_routes(*this);
  add_event_routes(*this);
  add_update_routes(*this);
  store_.set_listener([hub = events_] { hub->broadcast("changes", "{}"); });

  // The library listens with a backlog of 5: of 32 clients connecting at once, some would wait
  // for a retransmitted handshake. The socket listens again with the system's limit once bound.
  socket_t listening = -1;
  http_->set_socket_options([&listening](socket_t sock) {
    // A callback of our own replaces httplib's default one, so the default options have to be set
    // here.
    httplib::default_socket_options(sock);
    listening = sock;
  });
  int port = options_.port;
  if (port == 0) {
    port = http_->bind_to_any_port("127.0.0.1");
  } else if (!http_->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  // The callback above refers to a local variable of this constructor, so it must not stay behind
  // in the server.
  http_->set_socket_options(httplib::default_socket_options);
  if (port <= 0) throw std::runtime_error("the fake server can't bind a port on 127.0.0.1");
  // Calling listen again on a listening socket changes its backlog and keeps the port bound.
  if (::listen(listening, SOMAXCONN) != 0) throw std::runtime_error("the fake server can't listen on its port");
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // A stop() before the loop runs would be missed and leave the loop running for ever.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!http_->is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whatever can hold a worker is ended before the join: the flag and the notify end stalls, and the
// hub's shutdown ends event streams. With stop() first, the join would wait for those workers
// until their own limits ran out.
FakeServer::~FakeServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  released_.notify_all();
  store_.set_listener(nullptr);
  events_->shutdown();
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

bool FakeServer::resolve_conflict(std::string_view id, std::string resolution, std::int64_t at) {
  // The book takes the answer first, and a refusal leaves the store untouched. The event goes out
  // last, so a client that reacts to it finds the store already changed.
  if (!book_.resolve_conflict(id, resolution, at)) return false;
  for (const auto& c : book_.conflicts()) {
    if (c.id != id) continue;
    apply_resolution(store_, book_, c, resolution);
    nlohmann::json data{{"id", c.id}, {"itemId", c.item_id}, {"resolution", resolution}};
    events_->broadcast("conflict", data.dump());
  }
  return true;
}

void FakeServer::set_outage(bool on) {
  {
    // Under the lock, so that a stall deciding to wait sees it or is woken by it.
    std::lock_guard lock(mu_);
    outage_.store(on);
  }
  // Ending an outage needs no wake-up, since stalls wait for it to begin, not to end.
  if (on) {
    events_->close_all();
    released_.notify_all();
  }
}

std::string FakeServer::url() const {
  return (options_.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::int64_t FakeServer::add_account(std::string username, std::string password,
                                     std::optional<std::string> second_factor) {
  std::lock_guard lock(mu_);
  Account a;
  // Ids run 1, 2, 3 and stay unique as long as no account is taken out of the list.
  a.id = static_cast<std::int64_t>(accounts_.size()) + 1;
  a.username = std::move(username);
  a.password = std::move(password);
  a.second_factor = std::move(second_factor);
  accounts_.push_back(a);
  return a.id;
}

// Returns a copy, so the caller can read it without the lock. To change an account, edit the copy
// and hand it to set_account.
std::optional<Account> FakeServer::account(std::string_view username) const {
  std::lock_guard lock(mu_);
  for (const auto& a : accounts_) {
    if (a.username == username) return a;
  }
  return std::nullopt;
}

std::optional<Account> FakeServer::account_by_id(std::int64_t id) const {
  std::lock_guard lock(mu_);
  for (const auto& a : accounts_) {
    if (a.id == id) return a;
  }
  return std::nullopt;
}

// Replaces the whole account with the same id, including anything changed since the caller took
// its copy. An unknown id changes nothing.
void FakeServer::set_account(const Account& account) {
  std::lock_guard lock(mu_);
  for (auto& a : accounts_) {
    if (a.id == account.id) a = account;
  }
}

std::string FakeServer::issue_token(std::string_view username, std::string_view device_name) {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find_if(accounts_, [&](const Account& a) { return a.username == username; });
  if (it == accounts_.end()) throw std::invalid_argument("no such account");
  ++token_counter_;
  // Built from the counter alone, so a run that issues tokens in the same order gets the same
  // ones. The second half is a constant XORed with the counter, which differs for each counter
  // value, so no two tokens are equal.
  std::string token =
      "vd_" + hex32(0x70c3a5f1d2b4e697ULL * token_counter_, 0x9e3779b97f4a7c15ULL ^ token_counter_);
  tokens_.push_back(Token{token, it->id, std::string(device_name)});
  return token;
}

void FakeServer::revoke_token(std::string_view token) {
  std::lock_guard lock(mu_);
  // Takes effect with the next request, as authenticate searches this list each time.
  std::erase_if(tokens_, [&](const Token& t) { return t.token == token; });
}

bool FakeServer::token_valid(std::string_view token) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(tokens_, [&](const Token& t) { return t.token == token; });
}

std::optional<std::string> FakeServer::token_device(std::string_view token) const {
  std::lock_guard lock(mu_);
  for (const auto& t : tokens_) {
    if (t.token == token) return t.device_name;
  }
  return std::nullopt;
}

// The path is compared as it stands, not as a pattern. With after 1 and times 2, the first
// matching request passes, the next two get the fault, and then it is dropped from the list. A
// times of zero or less never runs out.
void FakeServer::inject(std::string method, std::string path, Fault fault, int times, int after) {
  std::lock_guard lock(mu_);
  faults_.push_back(Injected{std::move(method), std::move(path), std::move(fault), times, after, std::nullopt});
}

// Narrows the fault to requests whose parameter has this value. A missing parameter reads as empty
// text, so an empty value matches requests without it too.
void FakeServer::inject_for(std::string method, std::string path, std::string key, std::string value, Fault fault,
                            int times) {
  std::lock_guard lock(mu_);
  faults_.push_back(Injected{std::move(method), std::move(path), std::move(fault), times, 0, std::nullopt, 1.0,
                             std::pair{std::move(key), std::move(value)}});
}

void FakeServer::inject_matching(std::string method, std::string pattern, Fault fault, int times, int after) {
  // Compiled before the lock and the list are touched, so a bad pattern throws here and adds
  // nothing. The pattern has to match the whole path, not a part of it.
  std::regex re(pattern);
  std::lock_guard lock(mu_);
  faults_.push_back(Injected{std::move(method), std::move(pattern), std::move(fault), times, after, std::move(re)});
}

void FakeServer::inject_at_rate(std::string method, std::string pattern, Fault fault, double rate) {
  std::regex re(pattern);
  std::lock_guard lock(mu_);
  // The -1 keeps the fault until clear_faults. A rate of 1.0 or more skips the draw in apply_fault
  // and fires on each matching request that reaches it.
  faults_.push_back(Injected{std::move(method), std::move(pattern), std::move(fault), -1, 0, std::move(re), rate});
}

void FakeServer::seed_faults(std::uint64_t seed) {
  std::lock_guard lock(mu_);
  // The same faults come back for the same seed only if the requests also arrive in the same
  // order, as each draw moves the generator on.
  fault_random_.seed(seed);
}

void FakeServer::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FakeServer::release_stalls() {
  {
    std::lock_guard lock(mu_);
    // A count instead of a flag: a stall waits for the number to differ from the one it began
    // with, so nothing has to be reset, and a release doesn't end stalls of requests logged later.
    ++release_generation_;
  }
  released_.notify_all();
}

void FakeServer::wait_for_release(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Starts from the count at this moment, so earlier releases don't end the wait. apply_fault
  // passes the count from the request's arrival instead.
  wait_for_release(lock, release_generation_, limit);
}

void FakeServer::wait_for_release(std::unique_lock<std::mutex>& lock, std::uint64_t generation,
                                  std::chrono::milliseconds limit) {
  // The caller must hold mu_ through the lock; it is let go while waiting. A limit above one
  // minute is cut to one minute, so a forgotten release can't hang a run.
  released_.wait_for(lock, std::min<std::chrono::milliseconds>(limit, std::chrono::minutes(1)),
                     [&] { return stopping_ || outage_.load() || release_generation_ != generation; });
}

std::vector<LoggedRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return {log_.begin(), log_.end()};
}

std::uint64_t FakeServer::last_seq() const {
  std::lock_guard lock(mu_);
  // Numbers start at 1, so 0 means an empty log, including one just cleared.
  return log_.empty() ? 0 : log_.back().seq;
}

std::vector<LoggedRequest> FakeServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<LoggedRequest> out;
  for (const auto& r : log_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeServer::clear_requests() {
  std::lock_guard lock(mu_);
  // The numbering goes on from where it was. A request still being answered loses its entry, and
  // log_status then finds nothing to update.
  log_.clear();
}

void FakeServer::route(std::string method, std::string pattern, Auth auth, Handler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back(Route{std::move(method), std::move(pattern), auth, std::move(handler)});
}

void FakeServer::send_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void FakeServer::send_error(httplib::Response& res, int status, std::string_view code,
                            std::string_view message, const nlohmann::json& details) {
  send_json(res, status, error_json(code, message, details));
}

// When this returns false the 400 is already in the response, so the handler should return without
// writing another answer.
bool FakeServer::require_sync_space(const Call& call, httplib::Response& res) {
  if (call.param("space") == "sync") return true;
  send_error(res, 400, "bad_request", "this server only serves the sync space here (space=sync)");
  return false;
}

void FakeServer::log_status(std::uint64_t seq, int status) {
  std::lock_guard lock(mu_);
  // Searches from the newest entry, where a request just answered is likely to be. Until this
  // runs, a logged request has no final status, so a test that sees the entry can't yet rely on
  // it.
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->seq == seq) {
      it->status = status;
      return;
    }
  }
}

// Copies the account into the caller's storage and returns a pointer to that, since a pointer into
// accounts_ could dangle once the lock is gone. On failure it has already written the 401 and
// returns null.
const Account* FakeServer::authenticate(const httplib::Request& req, httplib::Response& res,
                                        Account& storage) {
  static constexpr std::string_view kBearer = "Bearer ";
  const auto count = req.get_header_value_count("Authorization");
  // Two Authorization headers are refused like none at all, as there would be no telling which one
  // counts.
  const std::string value = count == 1 ? req.get_header_value("Authorization") : std::string();
  if (value.starts_with(kBearer)) {
    const std::string_view token = std::string_view(value).substr(kBearer.size());
    std::lock_guard lock(mu_);
    for (const auto& t : tokens_) {
      if (t.token != token) continue;
      for (const auto& a : accounts_) {
        if (a.id == t.account_id) {
          storage = a;
          return &storage;
        }
      }
    }
  }
  send_error(res, 401, "unauthorized", "Missing or invalid device token");
  return nullptr;
}

// Returns true when the fault has made the whole answer, and false when the request should go on
// to its route. In the second case it may have waited, removed the range headers or set `cut` for
// dispatch to apply to the finished answer.
bool FakeServer::apply_fault(const httplib::Request& req, httplib::Response& res, std::optional<std::size_t>& cut,
                             std::uint64_t arrived) {
  // A release after the request was logged ends its stall, even one made before the stall began:
  // a test that saw the request may release it at once.
  auto wait = [this, arrived](std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    wait_for_release(lock, arrived, limit);
  };
  // A copy, so that the lock can be released before any waiting: wait locks mu_ itself, and the
  // list may change meanwhile.
  std::optional<Fault> fault;
  if (outage_.load()) {
    // Announces 64 bytes and sends none, so the client sees the connection close in the body. An
    // outage comes before the injected faults and uses up none of their counts.
    fault = Fault::drop_in_body(std::string(64, ' '), 0);
  } else {
    std::lock_guard lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->method != req.method) continue;
      if (it->pattern ? !std::regex_match(req.path, *it->pattern) : it->path != req.path) continue;
      if (it->param && req.get_param_value(it->param->first) != it->param->second) continue;
      if (it->rate < 1.0) {
        // A missed draw moves on to the next fault in the list, so several rates can apply to one
        // path.
        if (std::uniform_real_distribution<double>(0.0, 1.0)(fault_random_) >= it->rate) continue;
        fault = it->fault;
        break;
      }
      // A request let through here ends the search, so a later fault that would also match doesn't
      // apply to it.
      if (it->after > 0) {
        --it->after;
        break;
      }
      fault = it->fault;
      // Erasing makes the iterator invalid, which is harmless because the loop ends right after
      // and the fault was copied first.
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      break;
    }
  }
  if (!fault) return false;
  if (fault->kind == Fault::Kind::CutBody) {
    cut = fault->cut;
    return false;
  }
  if (fault->kind == Fault::Kind::Delay) {
    wait(fault->release_after);
    return false;
  }
  if (fault->kind == Fault::Kind::IgnoreRange) {
    // The request object is the server's own, owned by the connection; only its view is const.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    // Without these headers the route sees a request for the whole file, like a server that
    // doesn't support ranges. The log keeps them, as it was written earlier.
    headers.erase("Range");
    headers.erase("If-Range");
    return false;
  }

  res.status = fault->status;
  for (const auto& [k, v] : fault->headers) res.set_header(k, v);
  const auto limit = fault->release_after.count() > 0 ? fault->release_after : std::chrono::milliseconds(std::chrono::minutes(1));
  switch (fault->kind) {
    case Fault::Kind::StallBeforeHead:
      wait(limit);
      if (outage_.load()) {
        // The outage closes the connection, as it does every other answer.
        res.status = 200;
        res.set_content_provider(64, "application/json",
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        break;
      }
      send_error(res, fault->status, "unavailable", "stalled");
      break;
    case Fault::Kind::Respond:
      res.set_content(fault->body, fault->content_type);
      break;
    // These three have returned above and are named to complete the switch.
    case Fault::Kind::CutBody:
    case Fault::Kind::IgnoreRange:
    case Fault::Kind::Delay:
      break;
    case Fault::Kind::StallInBody:
    case Fault::Kind::DropInBody: {
      const bool stall = fault->kind == Fault::Kind::StallInBody;
      // httplib calls the provider after this function has returned, so it owns the body through
      // the shared pointer and holds its own copy of wait.
      auto body = std::make_shared<std::string>(fault->body);
      const std::size_t cut = std::min(fault->cut, body->size());
      res.set_content_provider(
          body->size(), fault->content_type,
          [body, cut, stall, limit, wait](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // With a cut of 40, the first call sends 40 bytes; the second, at offset 40, closes
            // the connection, after waiting if this is a stall. A stall's release therefore never
            // completes the body.
            if (offset < cut) {
              sink.write(body->data() + offset, cut - offset);
              return true;
            }
            if (stall) wait(limit);
            return false;  // closes the connection short of the announced length
          });
      break;
    }
  }
  return true;
}

void FakeServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  std::uint64_t index = 0;
  std::uint64_t arrived = 0;  // the release count when the request was logged
  {
    LoggedRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.target = req.target;
    if (auto q = req.target.find('?'); q != std::string::npos) entry.query = req.target.substr(q + 1);
    entry.params = parse_query(entry.query);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they were not sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      entry.headers.emplace_back(k, v);
    }
    const bool json = req.get_header_value("Content-Type").starts_with("application/json");
    // Large uploads keep just their first bytes here, while the size and the hash below cover the
    // whole body, so a test can still check what was sent.
    entry.body = json ? req.body : req.body.substr(0, kLoggedBodyBytes);
    entry.body_size = req.body.size();
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(req.body.data(), req.body.size(), digest.data(), &len, EVP_sha256(), nullptr);
    entry.body_sha256 = text::hex_lower(digest);
    entry.remote_port = req.remote_port;
    std::lock_guard lock(mu_);
    // The number, the release count and the entry belong to one locked step. A test that sees the
    // entry and then releases is sure to raise the count past `arrived`, so the stall can't miss
    // it.
    index = entry.seq = ++log_counter_;
    arrived = release_generation_;
    log_.push_back(std::move(entry));
  }

  // Routes that serve byte ranges do it themselves; httplib would otherwise cut every answer to
  // the Range header, whatever its status.
  const_cast<httplib::Request&>(req).ranges.clear();
  // Answers sent as they are, whatever the client accepts (httplib would compress them).
  if (!options_.compress) const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");

  try {
    std::optional<std::size_t> cut;
    if (apply_fault(req, res, cut, arrived)) {
      // The route never runs for such a request, so the fault changes nothing in the store.
      log_status(index, res.status);
      return;
    }

    std::optional<Route> found;
    std::vector<std::string> captures;
    {
      std::lock_guard lock(mu_);
      for (const auto& r : routes_) {
        if (r.method != req.method) continue;
        std::smatch m;
        if (!std::regex_match(req.path, m, std::regex(r.pattern))) continue;
        for (std::size_t i = 1; i < m.size(); ++i) captures.push_back(m[i].str());
        // Copied so that the handler runs without mu_, which calls such as account() or
        // issue_token() lock themselves; the mutex can't be locked twice by one thread.
        found = r;
        break;
      }
    }
    if (!found) {
      send_error(res, 404, "not_found", "no such endpoint");
    } else {
      Call call{req, std::move(captures), nullptr};
      Account account;
      if (found->auth == Auth::Token) call.account = authenticate(req, res, account);
      // A null account on a token route means authenticate has written the 401 already. On an open
      // route the handler runs with a null account.
      if (found->auth == Auth::None || call.account != nullptr) found->handler(call, res);
    }
    // Applies to whichever answer was made, a 401 or 404 as well.
    if (cut) cut_answer(res, *cut);
  } catch (const std::exception& e) {
    // Replaces what the handler had prepared. Errors in a content provider don't arrive here, as
    // it runs after dispatch has returned.
    send_error(res, 500, "internal", e.what());
  }
  // Records the status chosen, before httplib sends the answer, so a cut answer is still logged
  // with the status of its head.
  log_status(index, res.status);
}

}  // namespace vesk::fake
