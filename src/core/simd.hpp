// Vector instruction sets and the choice among kernels compiled for each.
//
// Hot kernels are compiled twice from one template body, for baseline x86-64 (SSE2) and
// for AVX2, and dispatched at run time to the best set this processor has. Every variant
// does the same IEEE operations lane by lane (no fused multiply-add, no reordered
// reductions), so results do not depend on the variant taken. Tests limit the choice to
// run every variant this machine supports. (AVX-512 variants were measured and lost to
// AVX2 on every kernel: mask registers make the blends dearer and wide vectors lower the
// clock, while most kernels wait on memory anyway.)
#pragma once

namespace korva {

enum class Isa : int { Baseline = 0, Avx2 = 1 };

// The widest set this processor supports.
Isa best_isa();
// The set kernels use: the best one, or the limit set by limit_isa when that is lower.
Isa active_isa();
// Limits kernels to `isa` and below; returns the previous limit.
Isa limit_isa(Isa isa);
const char* isa_name(Isa isa);

}  // namespace korva

#if defined(__x86_64__) && defined(__GNUC__)
#define KORVA_TARGET_AVX2 [[gnu::target("avx2,bmi2,popcnt"), gnu::flatten]]
#define KORVA_HAS_WIDE_ISA 1
#else
#define KORVA_HAS_WIDE_ISA 0
#endif

// Defines `void name params` running `name##_impl<W> args` compiled for the active
// instruction set, W being the doubles per vector register (2 or 4). `name##_impl` must
// be a function template declared before the macro.
#if KORVA_HAS_WIDE_ISA
#define KORVA_DISPATCH(name, params, args)              \
  KORVA_TARGET_AVX2 inline void name##_avx2 params {    \
    name##_impl<4> args;                                \
  }                                                     \
  [[gnu::flatten]] inline void name##_baseline params { \
    name##_impl<2> args;                                \
  }                                                     \
  inline void name params {                             \
    switch (::korva::active_isa()) {                    \
      case ::korva::Isa::Avx2:                          \
        return name##_avx2 args;                        \
      case ::korva::Isa::Baseline:                      \
        break;                                          \
    }                                                   \
    return name##_baseline args;                        \
  }
#else
#define KORVA_DISPATCH(name, params, args) \
  inline void name params {                \
    name##_impl<2> args;                   \
  }
#endif
