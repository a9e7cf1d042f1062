#include "core/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace harbrine {

namespace {

// strerror_r comes in two shapes: glibc with _GNU_SOURCE returns a char*
// that may or may not point into the buffer; XSI returns an int and always
// fills the buffer. Overloading on the return type picks the right reading.
[[maybe_unused]] std::string from_strerror_r(const char* text, const char* /*buf*/) {
  return text != nullptr ? std::string(text) : std::string("Unknown error");
}
[[maybe_unused]] std::string from_strerror_r(int rc, const char* buf) {
  return rc == 0 ? std::string(buf) : std::string("Unknown error");
}

}  // namespace

std::string os_error_text(int err) {
  char buf[256] = {};
  std::string text = from_strerror_r(strerror_r(err, buf, sizeof buf), buf);
  return text + " (os error " + std::to_string(err) + ")";
}

std::string last_os_error() {
  const int err = errno;
  return os_error_text(err);
}

}  // namespace harbrine
