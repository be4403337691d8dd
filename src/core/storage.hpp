// Cell storage of the engine's matrices: reference-counted blocks of doubles.
//
// Blocks are 64-byte aligned; blocks of several megabytes are aligned to 2 MB and ask the
// kernel for transparent huge pages, so filling a fresh 100 MB result costs a few hundred
// page faults instead of tens of thousands. Freed blocks of that size are kept (up to
// 1 GiB, the oldest dropped first) and handed out again for the next block of the same
// size, so the temporaries of one evaluation after another cost no page faults at all.
// The live and peak byte counts of the blocks in use are kept so that memory bounds can be
// measured.
#pragma once

#include <cstddef>
#include <memory>

namespace korva {

// A block of `n` uninitialised doubles, freed when the last reference goes. Throws
// std::bad_alloc when the memory cannot be had.
std::shared_ptr<double> allocate_cells(std::size_t n);

// n copies of `value` from p on, and n doubles from src to dst (not overlapping): large
// blocks are shared out to the thread pool, since one core cannot keep memory busy.
void fill_cells(double* p, std::size_t n, double value);
void copy_cells(const double* src, std::size_t n, double* dst);

struct StorageStats {
  std::size_t live_bytes = 0;  // bytes of the blocks in use now
  std::size_t peak_bytes = 0;  // the most live bytes since the last reset
  std::size_t kept_bytes = 0;  // bytes of freed blocks kept for reuse
};

StorageStats storage_stats();
// Sets the peak to the current live bytes.
void reset_storage_peak();
// Frees the blocks kept for reuse.
void release_kept_storage();

// The machine's physical memory in bytes, or 0 where the system does not say. A request
// for more than this cannot be met, and on systems that promise memory before they have
// it, filling it would end in the out-of-memory killer instead of a failed allocation.
std::size_t physical_memory_bytes();

}  // namespace korva
