#include "runtime/shell.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace harbrine {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace

std::string user_shell() {
  if (const char* env = std::getenv("SHELL"); env != nullptr && valid_utf8(env)) {
    struct stat st {};
    if (::stat(env, &st) == 0 && S_ISREG(st.st_mode)) return env;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr) {
    return lossy_utf8(found->pw_shell);
  }
  return "/bin/zsh";
}

std::string login_shell_path() {
  if (const char* env = std::getenv("SHELL"); env != nullptr && valid_utf8(env)) return env;
  return "/bin/zsh";
}

Result<ReadinessUrl> validate_readiness_url(const Config& readiness) {
  const auto invalid = [] { return fail("invalid-readiness"); };
  if (readiness.mode != "http") return invalid();
  const std::string& url = readiness.url;
  if (url.find_first_of("#?@\\") != std::string::npos) return invalid();
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  if (!url.empty() && (is_space(url.front()) || is_space(url.back()))) return invalid();
  constexpr std::string_view scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return invalid();
  const std::string rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return invalid();
  const std::string host = authority.substr(0, colon);
  const std::string port_text = authority.substr(colon + 1);
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return invalid();
  if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string::npos) {
    return invalid();
  }
  // Leading zeros are allowed, as any unsigned decimal reading allows them.
  unsigned long port = 0;
  for (char c : port_text) {
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return invalid();
  }
  if (port == 0) return invalid();
  // With the scheme, host and port fixed as above, the only part left for a
  // WHATWG parser is the path, which it never refuses; it drops tabs and
  // line breaks, so the probe must not send them either.
  std::string path;
  for (char c : slash == std::string::npos ? std::string("/") : rest.substr(slash)) {
    if (c != '\t' && c != '\n' && c != '\r') path.push_back(c);
  }
  return ReadinessUrl{host, static_cast<uint16_t>(port), std::move(path), url};
}

bool launch_spec_matches(const std::optional<Service>& launch_spec,
                         const std::optional<Service>& saved) {
  if (!launch_spec || !saved) return false;
  return launch_spec->path == saved->path && launch_spec->command == saved->command &&
         launch_spec->readiness == saved->readiness;
}

std::string trim_line_ending(std::string text) {
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
    text.resize(text.size() - 2);
  } else if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

std::string format_would_not_start(std::string_view name, std::string error) {
  return std::string(name) + " would not start: " + error;
}

}  // namespace harbrine
