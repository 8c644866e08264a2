/*
 * Drives the real program from a test: sign_in() writes its configuration and stores its token,
 * start() launches it and finds its tray menu, and the other methods then act through that menu or
 * through the page hook. A script travels as one JSON line over PageHookSocket and its answer
 * comes back as another, matched only by order, so one exchange has to end before the next begins.
 * While an answer is awaited the main loop keeps turning, because the program may be calling the
 * fakes that this process serves. menu_path is set by start(), so the menu methods need it to have
 * run.
 */
#include "support/real_app.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "config.hpp"
#include "secret.hpp"
#include "support/engine_fixture.hpp"

namespace vesk::test {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before `until`, for poll (0 once it has passed).
int left(Clock::time_point until) {
  // Clamped at 0 because poll takes a negative timeout as "wait forever". The cast drops
  // fractions: 0.9 ms left becomes 0, a look without waiting.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

// True also when the other end hung up, since poll reports that as an event; the recv that follows
// then returns 0. A signal restarts the poll with the time that remains, not the whole guard.
bool wait_for(int fd, short events, Clock::time_point until) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, left(until));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

PageHookSocket::PageHookSocket(const std::filesystem::path& path) : path_(path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path also has to hold the terminating zero: with Linux's 108 bytes, a path of 107 fits and
  // one of 108 is refused.
  if (path.native().size() >= sizeof(address.sun_path))
    throw std::runtime_error("page hook path too long: " + path.native());
  std::strcpy(address.sun_path, path.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 4) != 0) {
    throw std::runtime_error("can't listen on " + path.native() + ": " + std::strerror(errno));
  }
}

PageHookSocket::~PageHookSocket() {
  forget();
  if (listener_ >= 0) ::close(listener_);
}

// Bytes of the old connection go too, or a half-read answer would be glued to the new program's
// first one.
void PageHookSocket::forget() {
  if (peer_ >= 0) ::close(peer_);
  peer_ = -1;
  pending_.clear();
}

// One deadline covers both the wait for a connection and the wait for the answer. `error` is
// written only on failure, so the caller clears it first.
std::string PageHookSocket::exchange(const std::string& line, std::chrono::seconds guard,
                                     std::string& error) {
  auto until = Clock::now() + guard;
  // Only the first exchange after a start accepts a connection; later ones reuse it until
  // forget().
  if (peer_ < 0) {
    if (!wait_for(listener_, POLLIN, until)) {
      error = "the program never connected to the page hook";
      return {};
    }
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer_ < 0) {
      error = std::string("accept: ") + std::strerror(errno);
      return {};
    }
  }
  std::string out = line + "\n";
  for (std::size_t sent = 0; sent < out.size();) {
    // send may take only part of the line, hence the loop. Without MSG_NOSIGNAL, writing to a
    // program that has ended would kill the test process with SIGPIPE.
    ssize_t n = ::send(peer_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("the page hook's connection is gone: ") + std::strerror(errno);
      return {};
    }
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    // Looked at before reading, as an earlier recv may have brought more than one line: from
    // "a\nb" the answer is "a", and "b" stays for later.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string answer = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return answer;
    }
    if (!wait_for(peer_, POLLIN, until)) {
      error = "the page never answered";
      return {};
    }
    char buf[4096];
    ssize_t n = ::recv(peer_, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "the program closed the page hook";
      return {};
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

RealApp::RealApp() {
  server.add_account("ann", "secret");
}

// The program ends first, so it doesn't see its token vanish. The keyring isn't the fixture's own,
// and a token left there would outlast this test.
RealApp::~RealApp() {
  app.stop();
  secret::delete_token();
}

bool RealApp::page_hook_built() {
#ifdef VESK_PAGE_HOOK
  return true;
#else
  return false;
#endif
}

void RealApp::sign_in() {
  std::filesystem::create_directories(folder());
  server.store().mkdirs("/Synced");
  AgentConfig c;
  c.server_url = server.url();
  c.username = "ann";
  c.device_id = "0123456789abcdef";
  c.device_name = "test computer";
  PairConfig p;
  p.id = "p";
  p.local_path = folder();
  p.remote_path = "/Synced";
  c.pairs.push_back(p);
  ASSERT_TRUE(c.save(state()));
  // The daemon announces itself before its keyring takes items (a hang guard, not a timing).
  std::string token = server.issue_token("ann");
  // Stored under the same server address and user name as the configuration above.
  ASSERT_TRUE(testing::eventually([&] { return secret::store_token(token, server.url(), "ann").has_value(); },
                                  "the keyring taking the token"));
}

void RealApp::start(std::vector<std::string> args) {
  page.forget();
  args.insert(args.begin(), VESK_SYNC_EXE);
  app = Child(args);
  ASSERT_TRUE(pump_until([&] { return watcher.registered(); })) << "the tray never registered; the log:\n"
                                                                << read_file(log_file());
  menu_path = side([&] { return watcher.item_properties_once_there(); })["Menu"];
  ASSERT_FALSE(menu_path.empty());
}

// An empty optional means failure, while a script that returns nothing gives a JSON null inside
// the optional.
std::optional<nlohmann::json> RealApp::try_eval(std::string_view script, std::string& error) {
  error.clear();
  if (!page_hook_built()) {
    error = "this build has no page hook";
    return std::nullopt;
  }
  // dump() escapes line breaks inside the script, so a script of several lines still makes a
  // single request line.
  std::string request = nlohmann::json{{"script", std::string(script)}}.dump();
  // The program may call on the desktop's fakes (notifications, the watcher) while it runs the
  // script: the main loop turns while a side thread waits for the answer.
  auto answer =
      std::async(std::launch::async, [&] { return page.exchange(request, std::chrono::seconds(30), error); });
  // The result doesn't matter: get() below waits for the side thread anyway, and `error` belongs
  // to that thread until then.
  until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  std::string line = answer.get();
  if (!error.empty()) {
    error += "; the log:\n" + read_file(log_file());
    return std::nullopt;
  }
  // Parsing without exceptions: a malformed line gives a value that is no object, and the raw line
  // ends up in the error.
  auto reply = nlohmann::json::parse(line, nullptr, false);
  if (!reply.is_object() || !reply.value("ok", false)) {
    error = "the script failed: " + (reply.is_object() ? reply.value("error", line) : line);
    return std::nullopt;
  }
  return reply["value"];
}

// Null can mean a failure or the script's own null; try_eval tells them apart.
nlohmann::json RealApp::eval(std::string_view script) {
  std::string error;
  auto value = try_eval(script, error);
  if (!value) {
    ADD_FAILURE() << error << "\nscript: " << script;
    return nullptr;
  }
  return *value;
}

bool RealApp::page_ready() {
  return eval_until("return document.readyState === 'complete' && !!window.__veskEmit");
}

// JSON is valid as a JavaScript literal, so the message is pasted in as it is: command "x" without
// arguments becomes postMessage({"args":{},"cmd":"x"}).
nlohmann::json RealApp::invoke(std::string_view command, const nlohmann::json& args) {
  nlohmann::json message{{"cmd", std::string(command)}, {"args", args}};
  return eval("return await window.webkit.messageHandlers.vesk.postMessage(" + message.dump() + ")");
}

bool RealApp::eval_until(std::string_view script) {
  auto deadline = Clock::now() + std::chrono::seconds(30);
  nlohmann::json last;
  std::string error;
  while (Clock::now() < deadline) {
    // A script that throws ends the wait at once; only an answer other than true is tried again.
    auto value = try_eval(script, error);
    if (!value) {
      ADD_FAILURE() << error << "\nscript: " << script;
      return false;
    }
    // Only a JSON true counts: 1 or "yes" keeps it waiting, which is why page_ready() uses !! on
    // its object.
    if (*value == true) return true;
    last = *value;
    // The main loop turns (the test's fakes answer the program) until the next look.
    bool ticked = false;
    // The callback writes to a local variable, so the loop below doesn't leave before the timer
    // has fired, and the timer removes itself after one shot.
    g_timeout_add(
        20,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &ticked);
    while (!ticked) g_main_context_iteration(nullptr, TRUE);
  }
  ADD_FAILURE() << "the page never held: " << script << "\nlast answer: " << last.dump();
  return false;
}

MenuNode RealApp::menu_when(const std::function<bool(const MenuNode&)>& pred) {
  MenuNode m = side([&] {
    auto until = Clock::now() + kDeadline;
    // The layout is fetched afresh each time, and the last one is returned even when pred never
    // held, so callers still get a menu after the failure.
    MenuNode n = watcher.layout(menu_path);
    while (!pred(n) && Clock::now() < until) n = watcher.layout(menu_path);
    return n;
  });
  EXPECT_TRUE(pred(m)) << "the menu never showed what was expected:\n" << describe(m);
  return m;
}

int RealApp::entry(const MenuNode& menu, std::string_view label) {
  for (const auto& c : menu.children)
    if (c.label == label) return c.id;
  return -1;
}

// Exactly one child is expected because sign_in() sets up one pair.
MenuNode RealApp::menu_with_folder() {
  return menu_when([](const MenuNode& m) {
    for (const auto& c : m.children)
      if (c.label == "Open folder") return c.enabled && c.children.size() == 1;
    return false;
  });
}

void RealApp::click(int id) {
  side([&] {
    watcher.click(menu_path, id);
    return 0;
  });
}

// Nothing when the program still runs after 30 s; the destructor then stops it.
std::optional<int> RealApp::quit() {
  MenuNode menu = menu_when([](const MenuNode& m) { return entry(m, "Quit Vesk Sync") >= 0; });
  click(entry(menu, "Quit Vesk Sync"));
  return app.wait(std::chrono::seconds(30));
}

// Takes the raw wait status, not the exit code: an exit code of 1 arrives as 256.
void RealApp::expect_exit_zero(std::optional<int> status) {
  ASSERT_TRUE(status) << "the program didn't end";
  EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

int RealApp::conflict_notices() {
  int n = 0;
  // The quotes belong to the recorded GVariant text, so one argument has to be exactly this title;
  // a longer text containing the words doesn't count.
  for (const auto& c : notifications.calls())
    if (c.starts_with("Notify(") && c.find("'Conflict detected'") != std::string::npos) ++n;
  return n;
}

}  // namespace vesk::test
