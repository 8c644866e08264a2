/*
 * Writes a whole buffer to a descriptor, calling write() until nothing is left.
 */
#include "util/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace vesk::fd {

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno));
    }
    // Only the bytes taken are dropped.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vesk::fd
