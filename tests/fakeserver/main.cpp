// The fake server as a program, for trying the client by hand:
//   vesk-fakeserver [--port N] [--user NAME:PASSWORD[:CODE]]... [--dir PATH]... [--file PATH=TEXT]...
// It prints its address and serves until interrupted. Lines on standard input act as the user in
// the server's web interface:
//   conflicts                       lists the conflicts, open and resolved
//   resolve ID computer|server|TEXT resolves a conflict and announces it
// and as another device:
//   write PATH TEXT                 writes a file (a new version when it exists)
//   rename PATH NAME                renames the item at PATH
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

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
  std::thread([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string word, first, second;
      in >> word >> first;
      std::getline(in >> std::ws, second);
      if (word == "conflicts") {
        for (const auto& c : server.book().conflicts()) std::printf("%s\n", c.json().dump().c_str());
      } else if (word == "resolve" && !second.empty()) {
        std::printf("%s\n", server.resolve_conflict(first, second) ? "resolved" : "no such conflict");
      } else if (word == "write" && !first.empty()) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        std::printf("%s\n", server.store().put_file(first, second, now) ? "written" : "refused");
      } else if (word == "rename" && !second.empty()) {
        const auto item = server.store().stat(first);
        std::printf("%s\n", item && server.store().rename(item->id, second) ? "renamed" : "refused");
      } else if (!word.empty()) {
        std::printf("commands: conflicts | resolve ID computer|server|TEXT | write PATH TEXT | rename PATH NAME\n");
      }
      std::fflush(stdout);
    }
  }).detach();
  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}
