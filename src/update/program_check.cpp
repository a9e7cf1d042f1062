/*
 * Decides from a file's first bytes whether this machine's build could run it, by comparing the
 * ELF identification and machine number with constants fixed at compile time.
 */
#include "update/program_check.h"

#include <elf.h>

#include <cstdint>
#include <cstring>

namespace harbrine {

namespace {

constexpr unsigned char kOurClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kOurData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr uint16_t kOurMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kOurMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kOurMachine = EM_386;
#elif defined(__riscv)
constexpr uint16_t kOurMachine = EM_RISCV;
#else
#error "the program check needs this machine's ELF number"
#endif

// The 16 identification bytes are followed by two 2-byte fields, which gives 20.
static_assert(kProgramHeaderBytes == EI_NIDENT + 4);

}  // namespace

std::optional<std::string> foreign_program(std::string_view header) {
  // The size test comes first, so no later read leaves the header; an empty or short file ends
  // here too.
  if (header.size() < kProgramHeaderBytes || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0)
    return "is not an ELF program";
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(header[i]); };
  if (byte(EI_CLASS) != kOurClass || byte(EI_DATA) != kOurData)
    return "is built for another ELF class";
  // e_type (2 bytes) then e_machine, in the file's byte order (ours).
  uint16_t machine = 0;
  // Copied because the view may be unaligned; native order is right since EI_DATA already matched.
  std::memcpy(&machine, header.data() + EI_NIDENT + 2, sizeof machine);
  if (machine != kOurMachine) return "is built for another machine";
  return std::nullopt;
}

}  // namespace harbrine
