// The fake server as a program, for trying the client by hand:
//   vesk-fakeserver [--port N] [--user NAME:PASSWORD[:CODE]]... [--dir PATH]... [--file PATH=TEXT]...
// It prints its address and serves until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fake_server.hpp"

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  int port = 0;
  vesk::fake::FakeServer::Options options;
  std::vector<std::string> users, dirs, files;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      port = std::atoi(value().c_str());
    } else if (a == "--user") {
      users.push_back(value());
    } else if (a == "--dir") {
      dirs.push_back(value());
    } else if (a == "--file") {
      files.push_back(value());
    } else if (a == "--page-limit") {
      options.page_limit = static_cast<std::size_t>(std::atol(value().c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: vesk-fakeserver [--port N] [--user NAME:PASSWORD[:CODE]]... [--dir PATH]... "
                   "[--file PATH=TEXT]... [--page-limit N]\n");
      return 2;
    }
  }
  options.port = port;

  vesk::fake::FakeServer server(options);
  for (const auto& u : users) {
    auto c1 = u.find(':');
    if (c1 == std::string::npos) {
      std::fprintf(stderr, "--user wants NAME:PASSWORD[:CODE]\n");
      return 2;
    }
    auto c2 = u.find(':', c1 + 1);
    std::optional<std::string> code;
    if (c2 != std::string::npos) code = u.substr(c2 + 1);
    server.add_account(u.substr(0, c1),
                       u.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1), code);
  }
  for (const auto& d : dirs) server.store().mkdirs(d);
  for (const auto& f : files) {
    auto eq = f.find('=');
    server.store().put_file(f.substr(0, eq), eq == std::string::npos ? "" : f.substr(eq + 1), 0);
  }

  std::printf("%s\n", server.url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}
