// The refusals of the runtime's start and stop transactions. The callers
// branch on the code (a project start marks an invalid readiness setting as
// a failed start; the tools map each to their own error code); the text is
// what a command returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/enum_words.h"
#include "core/result.h"
#include "runtime/admission_gate.h"

namespace harbrine {

enum class RuntimeRefusal : uint8_t {
  FinalizationInProgress = 0,  // the admission gate is finalizing an update
  InvalidReadiness,            // the readiness setting breaks the local-HTTP rule
  StateChanged,                // the record is not in the state the caller expected
  AlreadyRunning,
  NotOwned,  // a stop with an expected generation of a run that is not ours alone
};
inline constexpr EnumWords<RuntimeRefusal, 5> kRuntimeRefusalTexts{
    {kFinalizationInProgress, "invalid-readiness", "state-changed", "service is already running",
     "not-owned"}};

using RuntimeError = CodedError<RuntimeRefusal>;

inline Err<RuntimeError> refuse(RuntimeRefusal code) {
  return Err<RuntimeError>{RuntimeError{code, std::string(kRuntimeRefusalTexts.word(code))}};
}

// The text alone, for the callers that hand it on as a command's error.
inline Status without_code(const Result<void, RuntimeError>& result) {
  if (!result) return fail(result.error().message);
  return {};
}

}  // namespace harbrine
