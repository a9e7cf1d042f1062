/*
 * Resolves the shell and folder that a start uses, and checks or compares parts of a service
 * definition. The functions keep no state and can be called in any order; the shell and tilde
 * look-ups read the environment afresh on each call. The longest path is the readiness check,
 * which takes the URL apart by hand, refuses it at the first broken rule, and passes only the path
 * on to be normalised, so that the result holds a host, a port and a path ready for a request.
 */
#include "runtime/shell.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/utf8.h"

namespace harbrine {
namespace {

bool has_surrounding_space(std::string_view s) {
  return trim_unicode_white_space(s).size() != s.size();
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, so the result does not depend on the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The path of an http URL as a WHATWG parser serialises it, from the text
// after the authority's "/": bytes of the path percent-encode set are
// encoded, "." and ".." segments (also written %2e) are resolved.
std::string serialise_url_path(std::string_view input) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> segments;
  std::string buffer;
  // The loop runs one step past the last byte so that the end of the input closes the last segment
  // just as a "/" does.
  for (size_t i = 0; i <= input.size(); ++i) {
    const bool at_end = i == input.size();
    if (at_end || input[i] == '/') {
      const bool dot = buffer == "." || ascii_iequal(buffer, "%2e");
      const bool dot_dot = buffer == ".." || ascii_iequal(buffer, ".%2e") ||
                           ascii_iequal(buffer, "%2e.") || ascii_iequal(buffer, "%2e%2e");
      if (dot_dot) {
        // A ".." at the root has nothing to remove and is dropped. A dot segment at the very end
        // leaves an empty segment, which keeps the trailing slash: "a/../b/." becomes "/b/".
        if (!segments.empty()) segments.pop_back();
        if (at_end) segments.emplace_back();
      } else if (dot) {
        if (at_end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      continue;
    }
    const auto c = static_cast<unsigned char>(input[i]);
    // "%" is not in the set, so escapes already in the URL are not encoded twice. Bytes above 0x7E
    // are encoded one by one: "é" in UTF-8 becomes "%C3%A9".
    const bool encode = c < 0x21 || c > 0x7E || c == '"' || c == '#' || c == '<' || c == '>' ||
                        c == '?' || c == '`' || c == '{' || c == '}';
    if (encode) {
      buffer.push_back('%');
      buffer.push_back(kHex[c >> 4]);
      buffer.push_back(kHex[c & 0x0F]);
    } else {
      buffer.push_back(static_cast<char>(c));
    }
  }
  std::string out;
  // Empty input still closes one empty segment, so the path is "/" and not an empty text.
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

}  // namespace

std::string user_shell() {
  if (const char* env = std::getenv("SHELL"); env != nullptr && is_valid_utf8(env)) {
    struct stat st {};
    if (::stat(env, &st) == 0 && S_ISREG(st.st_mode)) return env;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; the fixed size is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so `found` has to be tested as well.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr) {
    return lossy_utf8(found->pw_shell);
  }
  return "/bin/zsh";
}

std::string expand_tilde(std::string_view text) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::string(text);
  std::string value = lossy_utf8(home);
  if (text == "~") return value;
  if (text.substr(0, 2) == "~/") {
    while (!value.empty() && value.back() == '/') value.pop_back();
    // Slashes at the end of HOME were removed so that the join has just one: "/home/u/" and "~/x"
    // give "/home/u/x", and a HOME of "/" gives "/x".
    return value + "/" + std::string(text.substr(2));
  }
  return std::string(text);
}

std::string login_shell_path() {
  if (const char* env = std::getenv("SHELL"); env != nullptr && is_valid_utf8(env)) return env;
  return "/bin/zsh";
}

Result<ReadinessUrl> validate_readiness_url(const Config& readiness) {
  const auto invalid = [] { return fail("invalid-readiness"); };
  if (readiness.mode != "http") return invalid();
  const std::string& url = readiness.url;
  // Searched in the whole URL, before it is split. A WHATWG parser reads a backslash in an http
  // URL as "/", which would move the end of the host.
  if (url.find_first_of("#?@\\") != std::string::npos) return invalid();
  if (has_surrounding_space(url)) return invalid();
  constexpr std::string_view scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return invalid();
  const std::string rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  // The last colon is the one that counts, since "[::1]:8080" has others inside the brackets.
  // Without a port, "[::1]" splits into "[:" and "1]", and the host test refuses it.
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
    // Tested after each digit, so `port` never exceeds 655359 and a long run of digits cannot
    // overflow it.
    if (port > 65535) return invalid();
  }
  if (port == 0) return invalid();
  // With the scheme, host and port fixed as above, the only part left for a
  // WHATWG parser is the path, which it never refuses. The probe requests
  // the parsed path: trailing controls stripped, tabs and line breaks
  // dropped, the rest encoded and resolved as the parser does.
  std::string path_text = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  while (!path_text.empty() && static_cast<unsigned char>(path_text.back()) <= 0x20) {
    path_text.pop_back();
  }
  std::erase_if(path_text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  std::string path = serialise_url_path(path_text);
  return ReadinessUrl{host, static_cast<uint16_t>(port), std::move(path), url};
}

bool launch_spec_matches(const std::optional<Service>& launch_spec,
                         const std::optional<Service>& saved) {
  // Two absent definitions do not match either.
  if (!launch_spec || !saved) return false;
  return launch_spec->path == saved->path && launch_spec->command == saved->command &&
         launch_spec->readiness == saved->readiness;
}

std::string trim_line_ending(std::string text) {
  // The pair is tested first; otherwise "a\r\n" would keep its "\r". Only one ending goes: "a\n\n"
  // becomes "a\n".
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
