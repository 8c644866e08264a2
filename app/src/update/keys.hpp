// The built-in update keys, the public halves of two update-signing key pairs: the publisher's in
// release builds (keys/release.cpp), the test key pairs' in test builds (keys/test.cpp).
#pragma once

#include <string_view>

namespace vesk::update {

// Passed to vesk_update_pq::verify_with: 2633 characters, the last one a line feed.
extern const std::string_view kPqUpdateKey;
// The facility's configured minisign public key: 152 characters.
extern const std::string_view kMinisignUpdateKey;

}  // namespace vesk::update
