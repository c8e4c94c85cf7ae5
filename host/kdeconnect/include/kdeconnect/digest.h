// Lowercase hex digests: SHA-256 names icons and notification contents; MD5 is what the
// protocol's payloadHash carries.
#pragma once

#include <string>

namespace kdeconnect {

std::string Sha256Hex(const std::string& bytes);
std::string Md5Hex(const std::string& bytes);

}  // namespace kdeconnect
