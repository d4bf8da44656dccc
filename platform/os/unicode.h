// UTF-8 helpers for names that come from the file system, which on Linux may
// be any bytes.
#pragma once

#include <string>
#include <string_view>

namespace zentro {

bool isValidUtf8(std::string_view s);

// Each byte that does not begin a well-formed UTF-8 sequence becomes U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);

// Canonically composed (NFC) form of valid UTF-8 text; the text itself when
// it is not valid UTF-8.
std::string composeNfc(std::string_view s);

}  // namespace zentro
