// What a program of this build is: an ELF file of our class, byte order and
// machine. A package's program is checked before the package is offered,
// and the relaunch target once more before it is executed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace harbrine {

// The identification bytes, e_type and e_machine: all the check reads.
inline constexpr size_t kProgramHeaderBytes = 20;

// Why a file whose first bytes are `header` is no program of ours ("is not
// an ELF program", "is built for another ELF class", "is built for another
// machine"); none when it is one.
std::optional<std::string> foreign_program(std::string_view header);

}  // namespace harbrine
