/*
 * Fetches one URL per call into memory and blocks until the transfer ends. Each fetch function
 * fills a Body with its size limit and hands it to perform, which sets the curl options and starts
 * the transfer. While that runs, curl passes each received chunk to on_body, which judges status
 * and length at the first chunk and then appends up to the limit. A refusal travels back through
 * the Body, and the fetch function puts its own prefix before the error text.
 */
#include "update/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "update/release_manifest.h"

namespace harbrine {

namespace {

// Requests may start on several pool threads at once, and curl's global setup is not thread-safe
// in every libcurl, so exactly one caller runs it while the others wait.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the write callback keeps; `refusal` says why it stopped the body.
struct Body {
  // Borrowed from perform, which owns the handle; on_body asks it for the status and the length.
  CURL* easy = nullptr;
  std::string data;
  // data never grows past this, which keeps the subtraction in on_body from wrapping below zero.
  uint64_t cap = 0;
  bool exact = false;  // the package: the announced length must be the cap
  bool checked = false;
  std::optional<uint64_t> announced;
  const DownloadProgress* progress = nullptr;
  std::string refusal;
};

bool success_status(long code) { return code >= 200 && code <= 299; }

// curl always passes 1 as the second argument, so n is the chunk's byte count. Returning a count
// other than n makes curl abort the transfer, which is how a refusal stops the body early.
size_t on_body(char* ptr, size_t, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  if (!body->checked) {
    body->checked = true;
    long code = 0;
    curl_easy_getinfo(body->easy, CURLINFO_RESPONSE_CODE, &code);
    if (!success_status(code)) {
      body->refusal = "status " + std::to_string(code);
      return 0;
    }
    // Stays -1 when the server sends no length, as with a chunked reply; announced is then left
    // empty and only the byte count decides.
    curl_off_t length = -1;
    curl_easy_getinfo(body->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) body->announced = static_cast<uint64_t>(length);
    if (body->exact && body->announced && *body->announced != body->cap) {
      body->refusal = "the server announced " + std::to_string(*body->announced) +
                      " bytes, the manifest " + std::to_string(body->cap);
      return 0;
    }
  }
  // Compares with the room left instead of adding sizes, so nothing can overflow: with a cap of
  // 100 and 90 bytes held, a chunk of 10 fits and one of 11 is refused whole.
  if (n > body->cap - body->data.size()) {
    body->refusal = "more than " + std::to_string(body->cap) + " bytes";
    return 0;
  }
  body->data.append(ptr, n);
  if (body->progress && *body->progress) (*body->progress)(n, body->announced);
  return n;
}

// One GET into `body`; an error text without its prefix.
Status perform(const std::string& url, const HttpOptions& options, const char* accept, Body& body,
               bool manifest) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("no curl handle");
  CURL* c = easy.get();
  body.easy = c;
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()));
  char error[CURL_ERROR_SIZE] = {};
  const HttpLimits& limits = options.limits;
  // curl keeps bare pointers to the header list, the error buffer and the Body, so all three must
  // outlive the transfer. NOSIGNAL keeps curl's timeouts from using signals, which would disturb a
  // process with other threads.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits.max_redirects) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(limits.connect.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &body) == CURLE_OK;
  if (ok && !options.ca_file.empty())
    ok = curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str()) == CURLE_OK;
  // The manifest gets a limit on its total time. A package gets none, since a slow but steady
  // download may finish; it ends only when the speed stays too low for too long.
  if (ok && manifest) {
    ok = curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.manifest.count())) ==
         CURLE_OK;
  } else if (ok) {
    // Larger reads than curl's 16 KiB default: a package is megabytes.
    ok = curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                          static_cast<long>(limits.low_speed_time.count())) == CURLE_OK;
  }
  if (!ok) return fail("curl refused an option");

  const CURLcode rc = curl_easy_perform(c);
  // This must come before the curl code: a body stopped by on_body also ends in a write error,
  // whose text would hide the real reason.
  if (!body.refusal.empty()) return fail(body.refusal);
  if (rc != CURLE_OK) return fail(error[0] ? std::string(error) : curl_easy_strerror(rc));
  // A reply without a body may never reach on_body, so an empty 404 is caught only here.
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (!success_status(code)) return fail("status " + std::to_string(code));
  return {};
}

}  // namespace

Result<std::string> fetch_manifest(const std::string& url, const HttpOptions& options) {
  Body body;
  body.cap = kMaxManifestBytes;
  // exact stays false, so any length up to the cap is accepted.
  if (auto done = perform(url, options, "application/json", body, true); !done)
    return fail("check: " + done.error());
  return std::move(body.data);
}

Result<std::string> fetch_package(const std::string& url, uint64_t size, const HttpOptions& options,
                                  const DownloadProgress& progress) {
  Body body;
  body.cap = size;
  body.exact = true;
  body.progress = &progress;
  // The cap equals size, so appending never has to reallocate.
  body.data.reserve(size);
  if (auto done = perform(url, options, "application/octet-stream", body, false); !done)
    return fail("download: " + done.error());
  // A body cut short without a length ends "successfully".
  if (body.data.size() != size)
    return fail("download: " + std::to_string(body.data.size()) + " of " + std::to_string(size) +
                " bytes");
  // data is a member, so without the move the whole package would be copied.
  return std::move(body.data);
}

}  // namespace harbrine
