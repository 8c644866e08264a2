// The computer's name as the server's device list shows it.
#pragma once

#include <optional>
#include <string>

namespace vesk::config {

// The first of: the machine's host name, then COMPUTERNAME or HOSTNAME when valid UTF-8, holding
// more than white space; else "My computer". A desktop session exports neither variable.
// computer_name() (config.hpp) is this with the machine's own host name.
std::string computer_name(const std::optional<std::string>& host_name);

}  // namespace vesk::config
