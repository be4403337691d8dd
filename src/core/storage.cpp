#include "core/storage.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korva {

namespace {

constexpr std::size_t kLine = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From this size on a block is aligned to whole huge pages.
constexpr std::size_t kHugeFrom = 2 * kHugePage;

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void count_alloc(std::size_t bytes) {
  const std::size_t live = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

struct FreeCells {
  std::size_t bytes;
  void operator()(double* p) const noexcept {
    std::free(p);
    g_live.fetch_sub(bytes, std::memory_order_relaxed);
  }
};

}  // namespace

std::shared_ptr<double> allocate_cells(std::size_t n) {
  if (n == 0) return {};
  if (n > (std::size_t(-1) - kHugePage) / sizeof(double)) throw std::bad_alloc();
  const std::size_t want = n * sizeof(double);
  const bool huge = want >= kHugeFrom;
  const std::size_t align = huge ? kHugePage : kLine;
  const std::size_t bytes = (want + align - 1) / align * align;
  void* p = std::aligned_alloc(align, bytes);
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (huge) madvise(p, bytes, MADV_HUGEPAGE);  // advisory only
#endif
  count_alloc(bytes);
  // The deleter is set up before anything else can throw, so the block never leaks.
  return std::shared_ptr<double>(static_cast<double*>(p), FreeCells{bytes});
}

StorageStats storage_stats() {
  return {g_live.load(std::memory_order_relaxed), g_peak.load(std::memory_order_relaxed)};
}

void reset_storage_peak() {
  g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace korva
