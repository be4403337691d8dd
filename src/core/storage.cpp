#include "core/storage.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

#include "core/parallel.hpp"

namespace korva {

namespace {

constexpr std::size_t kLine = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From this size on a block is aligned to whole huge pages and kept for reuse when freed.
constexpr std::size_t kHugeFrom = 2 * kHugePage;
// The most bytes of freed blocks kept for reuse.
constexpr std::size_t kCacheLimit = std::size_t{1} << 30;

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void count_alloc(std::size_t bytes) {
  const std::size_t live = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

// Freed large blocks, most recent last. Reusing one costs nothing to touch: its pages are
// mapped already, while a fresh block of 100 MB takes tens of thousands of page faults
// (and on virtual machines, far more time for memory the guest never touched before).
class BlockCache {
 public:
  // A kept block of exactly `bytes`, or null.
  void* take(std::size_t bytes) {
    std::lock_guard lock(mu_);
    for (std::size_t i = blocks_.size(); i-- > 0;) {
      if (blocks_[i].first == bytes) {
        void* p = blocks_[i].second;
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
        kept_ -= bytes;
        return p;
      }
    }
    return nullptr;
  }

  // Keeps the block, dropping the oldest ones beyond the limit.
  void give(void* p, std::size_t bytes) {
    std::vector<void*> dropped;
    {
      std::lock_guard lock(mu_);
      if (bytes > kCacheLimit) {
        dropped.push_back(p);
      } else {
        blocks_.emplace_back(bytes, p);
        kept_ += bytes;
        std::size_t oldest = 0;
        while (kept_ > kCacheLimit) {
          kept_ -= blocks_[oldest].first;
          dropped.push_back(blocks_[oldest++].second);
        }
        blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(oldest));
      }
    }
    for (void* d : dropped) std::free(d);
  }

  void clear() {
    std::vector<std::pair<std::size_t, void*>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(blocks_);
      kept_ = 0;
    }
    for (auto& [bytes, p] : all) std::free(p);
  }

  std::size_t kept() {
    std::lock_guard lock(mu_);
    return kept_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::size_t, void*>> blocks_;
  std::size_t kept_ = 0;
};

// Never destroyed: blocks may be freed by static destructors of other libraries' objects.
BlockCache& cache() {
  static auto* c = new BlockCache();
  return *c;
}

struct FreeCells {
  std::size_t bytes;
  void operator()(double* p) const noexcept {
    g_live.fetch_sub(bytes, std::memory_order_relaxed);
    if (bytes >= kHugeFrom) {
      cache().give(p, bytes);
    } else {
      std::free(p);
    }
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
  void* p = huge ? cache().take(bytes) : nullptr;
  if (p == nullptr) {
    p = std::aligned_alloc(align, bytes);
    if (p == nullptr) {
      // Memory held for reuse may be what stands in the way.
      cache().clear();
      p = std::aligned_alloc(align, bytes);
    }
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (huge) madvise(p, bytes, MADV_HUGEPAGE);  // advisory only
#endif
  }
  count_alloc(bytes);
  // The deleter is set up before anything else can throw, so the block never leaks.
  return std::shared_ptr<double>(static_cast<double*>(p), FreeCells{bytes});
}

StorageStats storage_stats() {
  return {g_live.load(std::memory_order_relaxed), g_peak.load(std::memory_order_relaxed),
          cache().kept()};
}

void reset_storage_peak() {
  g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void release_kept_storage() {
  cache().clear();
}

namespace {

// Cells per chunk of a fill or copy on the pool: 4 MB.
constexpr std::size_t kCellChunk = std::size_t{1} << 19;

}  // namespace

void fill_cells(double* p, std::size_t n, double value) {
  parallel_for(n, kCellChunk,
               [&](std::size_t b, std::size_t e) { std::fill(p + b, p + e, value); });
}

void copy_cells(const double* src, std::size_t n, double* dst) {
  parallel_for(n, kCellChunk,
               [&](std::size_t b, std::size_t e) { std::copy(src + b, src + e, dst + b); });
}

std::size_t physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    const auto p = static_cast<std::size_t>(pages);
    const auto size = static_cast<std::size_t>(page_size);
    return p > std::numeric_limits<std::size_t>::max() / size
               ? std::numeric_limits<std::size_t>::max()
               : p * size;
  }
#endif
  return 0;
}

}  // namespace korva
