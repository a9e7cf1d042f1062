#pragma once

#include <string>

namespace harbrine {

// "<strerror text> (os error N)", the form every system failure takes in a
// message: os_error_text(ENOENT) is "No such file or directory (os error 2)".
std::string os_error_text(int err);
// The same for the current errno.
std::string last_os_error();

}  // namespace harbrine
