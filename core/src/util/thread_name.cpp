#include "util/thread_name.hpp"

#include <pthread.h>

namespace vesk::thread {

namespace {
// Linux keeps 16 bytes with the terminating NUL.
constexpr std::size_t kSystemMax = 15;
thread_local std::string t_name;
// The same name in a plain array (no lazy initialisation), for the crash log's signal handler.
thread_local char t_signal_name[64];
}  // namespace

std::string_view cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // Step back over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void set_name(std::string_view name) {
  t_name.assign(name);
  const std::string_view whole = cut_utf8(name, sizeof t_signal_name - 1);
  whole.copy(t_signal_name, whole.size());
  t_signal_name[whole.size()] = '\0';
  const std::string cut(cut_utf8(name, kSystemMax));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string system_name() {
  char buf[kSystemMax + 1] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

const char* signal_safe_name() { return t_signal_name; }

std::string name() { return t_name.empty() ? system_name() : t_name; }

}  // namespace vesk::thread
