// The bodies of the eight diagnostics commands: each but the front-end event
// is one request to the writer with its deadline (status 0.5 s, the others
// 1 s). The command surface reads the arguments and turns a DiagnosticsError
// into its word with diagnostics_error_code.
//
// Scope labels come from the names the caller passes in (scope_names in
// config/journal_labels.h), so this subsystem never calls the configuration
// store; pass null when the configuration cannot be read (every label is
// then null).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "diagnostics/recorder.h"
#include "diagnostics/requests.h"
#include "diagnostics/scope_labels.h"

namespace harbrine {

// The reply when the writer does not answer: health "unavailable_writer",
// enabled, dropped and invalid from the shared state, the rest empty.
DiagnosticsStatus fallback_status(const DiagnosticsShared& shared);

// Never fails: the fallback status instead.
DiagnosticsStatus diagnostics_status_reply(const Diagnostics& diagnostics);
Result<void, DiagnosticsError> diagnostics_set_enabled(const Diagnostics& diagnostics,
                                                       bool enabled);
Result<void, DiagnosticsError> diagnostics_clear(const Diagnostics& diagnostics);
Result<std::vector<ScopeEntry>, DiagnosticsError> diagnostics_scopes(const Diagnostics& diagnostics,
                                                                     const ScopeNames* names);
Result<PreparedSnapshot, DiagnosticsError> diagnostics_prepare_snapshot(
    const Diagnostics& diagnostics, Selection selection);
Result<PreparedSnapshot, DiagnosticsError> diagnostics_read_snapshot(const Diagnostics& diagnostics,
                                                                     std::string id);
Result<void, DiagnosticsError> diagnostics_discard_snapshot(const Diagnostics& diagnostics,
                                                            std::string id);
// The page's event; see frontend_event (recorder.h).
Result<void, DiagnosticsError> diagnostics_frontend_event(const Diagnostics& diagnostics,
                                                          std::string_view input);

// Labels: the project, service or action name of the row's id, "Harbrine"
// for the app scope, null for terminals and for ids that name nothing.
void label_scope_entries(std::vector<ScopeEntry>& entries, const ScopeNames* names);

}  // namespace harbrine
