// The program's version. It is defined in a source of its own (core/version/version.cpp, built
// as the library vesk_version), so that an executable can be linked with another version from
// the same objects: the tests' twin of the application, a newer release to update to.
#pragma once

#include <string_view>

namespace vesk {

// A semantic version, e.g. "0.11.4"; its data is a NUL-terminated literal that lives for the
// whole run, so the crash handler can write it.
std::string_view app_version();

}  // namespace vesk
