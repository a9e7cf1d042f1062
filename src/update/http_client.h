// The updater's HTTPS requests on libcurl: the manifest and the package.
// Both block, so they run on the blocking pool. Only https is spoken, on
// redirects too; proxies come from the environment as curl reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "update/facility.h"

namespace harbrine {

struct HttpLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds manifest{30000};  // the whole manifest request
  // A download ends when it stays below low_speed_bytes per second for
  // low_speed_time.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  long max_redirects = 5;
};

struct HttpOptions {
  std::string ca_file;  // empty: the system's trust store
  std::string user_agent;
  HttpLimits limits;
};

// The manifest's text, at most kMaxManifestBytes; errors start "check:".
Result<std::string> fetch_manifest(const std::string& url, const HttpOptions& options);

// Exactly `size` bytes of the package, in memory; a server that announces
// another length or sends more or less is an error ("download:").
// `progress` sees every chunk with the announced length.
Result<std::string> fetch_package(const std::string& url, uint64_t size, const HttpOptions& options,
                                  const DownloadProgress& progress);

}  // namespace harbrine
