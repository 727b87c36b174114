#pragma once
#include <string>

namespace kvx {

// "<system message> (os error N)", the one form of an operating-system error in every text.
std::string os_error_text(int code);

}  // namespace kvx
