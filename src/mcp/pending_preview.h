// Creation previews waiting to be applied: one record per previewed request,
// held in memory for 300 s under the service lock and never written to disk,
// so a restart forgets them. The store is a short list in insertion order
// (at most 64), so every operation is a linear scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace harbrine::mcp {

inline constexpr size_t kMaxPendingPreviews = 64;
inline constexpr size_t kMaxConnectionPreviews = 8;
inline constexpr int64_t kPreviewLifeSeconds = 300;

struct PendingPreview {
  std::string connection_id;
  std::string request_key;
  std::string digest;  // of the request, without mode and token
  std::string preview_token;
  std::string expected_revision;  // the revision the preview was made at
  std::string project_id;         // new for create_project, the target for add_services
  std::string project_name;       // trimmed new name, or the target's stored name
  std::vector<std::string> service_ids;
  std::vector<json::Value> warnings;
  json::Value arguments;   // as sent, mode included
  int64_t expires_at = 0;  // seconds since the epoch; usable while now is before it
  uint64_t permission_revision = 0;
};

// Removes every preview whose expiry is at or before `now` (seconds).
void prune_expired_previews(std::vector<PendingPreview>& previews, int64_t now);
const PendingPreview* find_preview(const std::vector<PendingPreview>& previews,
                                   std::string_view connection_id, std::string_view request_key);
size_t count_connection_previews(const std::vector<PendingPreview>& previews,
                                 std::string_view connection_id);
void push_preview(std::vector<PendingPreview>& previews, PendingPreview preview);
// After an apply, and when the bridge of a call with this key has gone.
void remove_preview(std::vector<PendingPreview>& previews, std::string_view connection_id,
                    std::string_view request_key);
// After a connection's grants are edited or it is revoked.
void drop_connection_previews(std::vector<PendingPreview>& previews,
                              std::string_view connection_id);

}  // namespace harbrine::mcp
