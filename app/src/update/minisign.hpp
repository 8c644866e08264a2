// The minisign check of a downloaded package: the package's signature (legacy, over the bytes;
// or prehashed, over their BLAKE2b-512), its key id against the trusted key's, and the global
// signature over the signature and its trusted comment.
#pragma once

#include <string_view>

#include "util/error.hpp"

namespace vesk::update {

// Both texts in the configuration's form: `signature` is base64 of the whole signature file,
// `public_key` base64 of the whole two-line public-key file.
Result<void> minisign_verify(std::string_view package, std::string_view signature,
                             std::string_view public_key);

}  // namespace vesk::update
