/*
 * Sizes the column chunks of column-wise kernels from the thread count and each column's window
 * state.
 */
#include "core/ops/window.hpp"

namespace korva::ops {

std::size_t column_block_width(std::size_t cols, std::size_t window_state) {
  constexpr std::size_t kMinWidth = 64;  // whole cache lines of every row
  constexpr std::size_t kWindowBudget = std::size_t{1} << 20;
  const std::size_t threads = num_threads();
  std::size_t width = (cols + threads - 1) / threads;
  if (window_state > 0) width = std::min(width, kWindowBudget / window_state);
  width = std::max(width, kMinWidth);
  // For example, 100 columns on 4 threads give 25, which is raised to 64, already a multiple of 8.
  return (width + 7) / 8 * 8;
}

}  // namespace korva::ops
