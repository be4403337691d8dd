// The evaluator's dispatch table, built from the kernel declarations: one entry per
// variant, in variant order.
#include "core/eval_kernels.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <utility>

namespace korva::detail {

namespace {

using KernelFn = Result<Panel> (*)(const brindle::Expr&, Evaluator&);

// HasKernel holds only when Kernel<op> is a complete specialization whose static run takes (Expr,
// Evaluator&) and returns exactly Result<Panel>; the undefined primary template fails it.
template <brindle::Op op>
concept HasKernel = requires(const brindle::Expr& e, Evaluator& ev) {
  { Kernel<op>::run(e, ev) } -> std::same_as<Result<Panel>>;
};

template <std::size_t... I>
constexpr std::array<KernelFn, sizeof...(I)> kernel_table(std::index_sequence<I...>) {
  // The fold checks every variant index from 0 to kVariantCount - 1, so a variant without a kernel
  // stops the build here with this message instead of failing at link time.
  static_assert((HasKernel<static_cast<brindle::Op>(I)> && ...),
                "every expression variant needs a kernel (see eval_kernels.hpp)");
  return {&Kernel<static_cast<brindle::Op>(I)>::run...};
}

constexpr std::array<KernelFn, brindle::kVariantCount> kKernels =
    kernel_table(std::make_index_sequence<brindle::kVariantCount>{});

}  // namespace

Result<Panel> run_kernel(const brindle::Expr& e, Evaluator& ev) {
  // Indexes by the variant's underlying value, which matches the table only because it was built
  // from Op values 0, 1, 2… in order.
  return kKernels[static_cast<std::size_t>(e.op())](e, ev);
}

}  // namespace korva::detail
