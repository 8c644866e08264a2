// A desktop of the test's own: a private D-Bus session bus (no service activation, so nothing of
// the machine's answers on it), a Secret Service from a real gnome-keyring-daemon unlocked with a
// password on its standard input, and an Xvfb display. Each piece sets its variable for the
// whole process; start them before anything connects to the bus or the display.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

// A child process, ended (SIGTERM, then waited for) with the object. It reads and writes nothing
// of ours but what it is given (so it can't hold the test runner's output open), and it ends when
// the test process ends, whatever way that happens.
class Child {
 public:
  Child() = default;
  // Starts argv[0] (looked up in PATH). stdin_fd replaces the child's standard input when >= 0;
  // out_fd, when >= 0, becomes the child's descriptor out_target (its standard output unless
  // told otherwise).
  Child(const std::vector<std::string>& argv, int stdin_fd = -1, int out_fd = -1, int out_target = STDOUT_FILENO) {
    std::string program = find_program(argv[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    bool keep_stderr = std::getenv("VESK_TEST_CHILD_STDERR") != nullptr;
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child ends with the test process, also when a hang guard kills it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(stdin_fd >= 0 ? stdin_fd : null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      if (!keep_stderr) ::dup2(null, STDERR_FILENO);
      if (out_fd >= 0) ::dup2(out_fd, out_target);  // dup2 clears close-on-exec on the copy
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != out_target) ::close(fd);
      ::execv(program.c_str(), args.data());
      ::_exit(127);
    }
    ::close(null);
    if (pid_ < 0) throw std::runtime_error("can't start " + argv[0]);
  }
  // argv[0] looked up in PATH (before fork: the child only calls exec).
  static std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
      std::size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return name;
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Waits for the child to end by itself; its wait status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // The same with a hang guard: nothing when the child still runs after it.
  std::optional<int> wait(std::chrono::seconds guard) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return std::nullopt;
    pollfd p{pidfd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(guard).count()));
    ::close(pidfd);
    if (ready != 1) return std::nullopt;
    return wait();
  }

 private:
  pid_t pid_ = -1;
};

// Reads one line from fd, giving up after the deadline (a hang guard, not a timing).
inline std::string read_line(int fd, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string line;
  while (std::chrono::steady_clock::now() < until) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a pipe, not a wait for a state
    }
  }
  throw std::runtime_error("no line from the child (got \"" + line + "\")");
}

// A file's bytes; empty when it can't be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::filesystem::path make_temp_dir(const char* what) {
  std::string templ = std::string("/tmp/vesk-") + what + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return templ;
}

// A session bus that only the test's processes use. No service directories: a name that nobody
// owns stays unowned.
class PrivateBus {
 public:
  PrivateBus() : dir_(make_temp_dir("bus")) {
    auto config = dir_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << dir_.native()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    daemon_ = Child({"dbus-daemon", "--nofork", "--config-file=" + config.native(), "--print-address=1"}, -1, fds[1]);
    ::close(fds[1]);
    address_ = read_line(fds[0]);
    ::close(fds[0]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  ~PrivateBus() {
    daemon_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  Child daemon_;
  std::string address_;
};

// gnome-keyring-daemon's Secret Service on the current session bus, its login keyring made and
// unlocked with a password given on standard input; its files live in a folder of its own.
class Keyring {
 public:
  Keyring() : home_(make_temp_dir("keyring")) {
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
    launch();
  }
  // A daemon that has never been unlocked at a login: it has no "login" collection (the default
  // alias names one that doesn't exist) and no prompter to make one. The process's variables stay.
  struct WithoutLogin {};
  explicit Keyring(WithoutLogin) : home_(make_temp_dir("keyring")), login_(false) { launch(); }
  ~Keyring() {
    daemon_.stop();
    ::close(out_);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Ends the daemon: the bus has no Secret Service until start_again().
  void stop() { daemon_.stop(); }
  // A new daemon on the same files, its login keyring unlocked with the same password. Clients
  // keep the old daemon's sessions: libsecret's must be dropped (secret_service_disconnect).
  void start_again() {
    daemon_.stop();
    ::close(out_);
    launch();
  }

 private:
  // Starts the daemon on the keyring's files, its login keyring unlocked with the test password.
  // Its variables go on its command line: the process's own are the desktop's after the first start.
  void launch() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"env", "XDG_DATA_HOME=" + (home_ / "data").native(),
                                      "XDG_RUNTIME_DIR=" + home_.native(), "gnome-keyring-daemon", "--foreground"};
    if (login_) argv.push_back("--unlock");
    argv.insert(argv.end(), {"--components=secrets", "--control-directory=" + (home_ / "keyring").native()});
    daemon_ = Child(argv, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    const char password[] = "test-password";
    if (login_) (void)!::write(in[1], password, sizeof password - 1);
    ::close(in[1]);
    // The daemon prints its environment before it owns the service's name on the bus, and a
    // stopped one's name may not have been released yet: wait until the new daemon owns it.
    read_line(out[0]);
    out_ = out[0];
    wait_for_name();
  }

  // Until the Secret Service's name on the bus belongs to our daemon (a hang guard, not a timing).
  void wait_for_name() const {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    GDBusConnection* bus = address == nullptr ? nullptr
        : g_dbus_connection_new_for_address_sync(address,
              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, nullptr);
    if (bus == nullptr) throw std::runtime_error("can't reach the session bus");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ours = false;
    while (!ours && std::chrono::steady_clock::now() < until) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
          g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      if (reply != nullptr) {
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        ours = static_cast<pid_t>(pid) == daemon_.pid();
      }
      if (!ours) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // asking the bus again
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!ours) throw std::runtime_error("the keyring daemon never took the Secret Service's name");
  }

  std::filesystem::path home_;
  bool login_ = true;
  Child daemon_;
  int out_ = -1;
};

// An X server of the test's own (Xvfb), picked by the server itself.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    server_ = Child({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, -1, fds[1]);
    ::close(fds[1]);
    display_ = ":" + read_line(fds[0]);
    ::close(fds[0]);
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
  }
  const std::string& display() const { return display_; }

 private:
  Child server_;
  std::string display_;
};

}  // namespace vesk::test
