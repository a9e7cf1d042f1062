// Verifying a 50 MiB release package against its detached signature, in
// both of the minisign tool's forms (its default prehashed "ED", BLAKE2b-512
// of the package signed; the legacy "Ed", the package itself signed), with
// key and signatures made by the tool itself. Goal: under 150 ms each, the
// decoding of both settings included.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/base64.h"
#include "update/signature.h"

namespace {

using namespace harbrine;

// 50u << 20 is 52,428,800, a multiple of 8, so the eight-byte fill below reaches the last byte and
// leaves no zero tail.
constexpr size_t kPackageBytes = 50u << 20;

// The string takes its full size first and one read fills it. A missing file makes file_size
// throw.
std::string read_all(const std::filesystem::path& path) {
  std::string bytes(std::filesystem::file_size(path), '\0');
  std::ifstream(path, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

struct Signed {
  bool ready = false;
  std::string package;
  std::string key;
  std::string prehashed;
  std::string legacy;
};

const Signed& signed_package() {
  // The static is built once, on the first call, and both benchmarks share it. verify() asks for
  // it before its timed loop, so making the key and signatures is not measured.
  static const Signed s = [] {
    Signed out;
    char tmpl[] = "/tmp/harbrine-signature-bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return out;
    const std::filesystem::path dir = tmpl;
    out.package.resize(kPackageBytes);
    // The fixed seed gives the same package bytes on each run.
    std::mt19937_64 rng(17);
    for (size_t i = 0; i + 8 <= out.package.size(); i += 8) {
      const uint64_t word = rng();
      std::memcpy(out.package.data() + i, &word, 8);
    }
    // The temporary stream closes at the end of this statement, so the whole package is on disk
    // before minisign reads it.
    std::ofstream(dir / "package", std::ios::binary) << out.package;
    const std::string in_dir = "cd '" + dir.string() + "' && minisign ";
    // -W makes a key without a password, so no command stops at a prompt. The && chain ends at the
    // first failure and leaves ready false.
    const bool made =
        std::system((in_dir + "-G -W -p key.pub -s key.sec >/dev/null").c_str()) == 0 &&
        std::system((in_dir + "-S -s key.sec -m package -x ed.sig >/dev/null").c_str()) == 0 &&
        std::system((in_dir + "-S -l -s key.sec -m package -x legacy.sig >/dev/null").c_str()) == 0;
    if (made) {
      out.key = base64_encode(read_all(dir / "key.pub"));
      out.prehashed = base64_encode(read_all(dir / "ed.sig"));
      out.legacy = base64_encode(read_all(dir / "legacy.sig"));
      out.ready = true;
    }
    // What is needed is in memory by now; the secret key goes with the directory.
    std::filesystem::remove_all(dir);
    return out;
  }();
  return s;
}

// The member pointer picks which signature is checked; key and package are the same for both
// forms.
void verify(benchmark::State& state, const std::string Signed::*form) {
  const Signed& s = signed_package();
  if (!s.ready) {
    state.SkipWithError("minisign could not make the key and signatures");
    return;
  }
  for (auto _ : state) {
    Status status = verify_release_signature(s.key, s.*form, s.package);
    if (!status.ok()) {
      state.SkipWithError(status.error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.package.size()));
}

void BM_VerifyPrehashed(benchmark::State& state) { verify(state, &Signed::prehashed); }
void BM_VerifyLegacy(benchmark::State& state) { verify(state, &Signed::legacy); }

BENCHMARK(BM_VerifyPrehashed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyLegacy)->Unit(benchmark::kMillisecond);

}  // namespace
