// Small helpers over raw file descriptors.
#pragma once

#include <string_view>

#include "util/error.hpp"

namespace vesk::fd {

// Writes every byte, going on after short writes and EINTR; the I/O error of the first failure.
Result<void> write_all(int fd, std::string_view data);

}  // namespace vesk::fd
