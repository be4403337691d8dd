/*
 * Detects once whether the processor has both AVX2 and BMI2, and keeps a process-wide limit,
 * starting at the highest set, that tests may lower.
 */
#include "core/simd.hpp"

#include <atomic>

namespace korva {

namespace {

Isa detect() {
#if KORVA_HAS_WIDE_ISA
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) return Isa::Avx2;
#endif
  return Isa::Baseline;
}

std::atomic<int> g_limit{static_cast<int>(Isa::Avx2)};

}  // namespace

Isa best_isa() {
  static const Isa best = detect();
  return best;
}

Isa active_isa() {
  const int limit = g_limit.load(std::memory_order_relaxed);
  const int best = static_cast<int>(best_isa());
  // The lower of limit and detected set wins, so raising the limit never selects instructions the
  // processor lacks.
  return static_cast<Isa>(limit < best ? limit : best);
}

Isa limit_isa(Isa isa) {
  return static_cast<Isa>(g_limit.exchange(static_cast<int>(isa), std::memory_order_relaxed));
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Avx2:
      return "avx2";
    case Isa::Baseline:
      break;
  }
  return "baseline";
}

}  // namespace korva
