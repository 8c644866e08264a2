#include "util/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace vesk::thread_name {

namespace {
// A plain array: no lazy initialisation, so a signal handler can read it.
thread_local char t_name[64];
}  // namespace

void set(std::string_view name) {
  std::size_t n = std::min(name.size(), sizeof t_name - 1);
  std::memcpy(t_name, name.data(), n);
  t_name[n] = '\0';
  char os[16];
  std::size_t m = std::min<std::size_t>(n, 15);
  std::memcpy(os, name.data(), m);
  os[m] = '\0';
  pthread_setname_np(pthread_self(), os);
}

const char* get() { return t_name; }

}  // namespace vesk::thread_name
