/*
 * Probes the processor once and keeps the answer; the active level starts there, and a request
 * above it is refused and leaves the level unchanged.
 */
#include "vector_path.h"

namespace {

VectorPath ask_processor() {
  __builtin_cpu_init();
  // Asks the system too (XGETBV): AVX2 needs it to save the wide registers.
  if (__builtin_cpu_supports("avx2")) return VectorPath::avx2;
  if (__builtin_cpu_supports("ssse3")) return VectorPath::ssse3;
  if (__builtin_cpu_supports("sse2")) return VectorPath::sse2;
  return VectorPath::portable;
}

// Anything that reads this before its initialiser has run sees zero, which is portable.
VectorPath active = processor_vector_path();

}  // namespace

VectorPath processor_vector_path() {
  static const VectorPath path = ask_processor();
  return path;
}

VectorPath active_vector_path() { return active; }

bool clmul_active() {
  static const bool processor_has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0;
  }();
  // Levels compare by enum order, so forcing portable turns this off too.
  return processor_has && active >= VectorPath::sse2;
}

bool force_vector_path(VectorPath path) {
  if (path > processor_vector_path()) return false;
  active = path;
  return true;
}
