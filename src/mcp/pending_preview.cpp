/*
 * Keeps the list of previews, with connection id and request key together as the identity of a
 * record. The functions take no lock and read no clock, so the caller holds the lock and passes
 * the time.
 */
#include "mcp/pending_preview.h"

#include <algorithm>
#include <utility>

namespace harbrine::mcp {

void prune_expired_previews(std::vector<PendingPreview>& previews, int64_t now) {
  // A preview expiring at 1300 is kept at 1299 and removed at 1300.
  std::erase_if(previews, [&](const PendingPreview& p) { return p.expires_at <= now; });
}

// Expiry is not checked here, so prune first. The pointer goes into the vector and must not be
// used after a push or removal.
const PendingPreview* find_preview(const std::vector<PendingPreview>& previews,
                                   std::string_view connection_id, std::string_view request_key) {
  for (const PendingPreview& p : previews) {
    if (p.connection_id == connection_id && p.request_key == request_key) return &p;
  }
  return nullptr;
}

size_t count_connection_previews(const std::vector<PendingPreview>& previews,
                                 std::string_view connection_id) {
  return static_cast<size_t>(
      std::count_if(previews.begin(), previews.end(),
                    [&](const PendingPreview& p) { return p.connection_id == connection_id; }));
}

void push_preview(std::vector<PendingPreview>& previews, PendingPreview preview) {
  // Neither limits nor duplicates are checked; that is up to the caller.
  previews.push_back(std::move(preview));
}

void remove_preview(std::vector<PendingPreview>& previews, std::string_view connection_id,
                    std::string_view request_key) {
  std::erase_if(previews, [&](const PendingPreview& p) {
    return p.connection_id == connection_id && p.request_key == request_key;
  });
}

void drop_connection_previews(std::vector<PendingPreview>& previews,
                              std::string_view connection_id) {
  std::erase_if(previews,
                [&](const PendingPreview& p) { return p.connection_id == connection_id; });
}

}  // namespace harbrine::mcp
