/*
 * Gives callers the version that VESK_VERSION fixes at compile time.
 */
#include "version.hpp"

namespace vesk {

std::string_view app_version() {
  return VESK_VERSION;
}

}  // namespace vesk
