// One small pool of threads for the engine's kernels.
//
// parallel_for cuts [0, n) into chunks of `grain` items (the last one shorter) and runs
// body(begin, end) on every chunk, on the pool's threads and the calling thread at once,
// returning when all chunks are done. The chunks depend only on n and grain, never on the
// number of threads, and kernels give every output cell to exactly one chunk, so results
// are bit-identical whatever the thread count.
//
// The pool is created on first use with num_threads() - 1 workers (the caller is the
// last one). A parallel_for issued while the pool is busy (from a second user thread, or
// from inside a chunk) runs its chunks on its own thread. The InterruptScope of the caller
// reaches the chunks: once it is stopped, the remaining chunks are skipped. A child process
// forked while the pool exists starts a fresh pool of its own.
#pragma once

#include <cstddef>
#include <exception>
#include <utility>

namespace korva {

// Threads the kernels use, the caller included: set_num_threads, else the environment
// variable KORVA_NUM_THREADS (a positive integer), else the processors this process may
// run on.
std::size_t num_threads();
// n must be at least 1. Waits for running work to finish before the pool is resized.
void set_num_threads(std::size_t n);

// While one is open on a thread, the parallel_for calls of that thread run all their
// chunks on it, as the pool's own workers do: for work that already runs on several
// threads side by side (a parameter sweep's combinations), whose kernels should not also
// compete for the pool.
class SerialScope {
 public:
  SerialScope();
  ~SerialScope();
  SerialScope(const SerialScope&) = delete;
  SerialScope& operator=(const SerialScope&) = delete;

 private:
  bool saved_;
};

namespace detail {

// A chunked job: `run(context, begin, end)` for every chunk.
struct ChunkJob {
  void (*run)(void* context, std::size_t begin, std::size_t end);
  void* context;
  std::size_t n;
  std::size_t grain;
};

// Runs every chunk of the job and rethrows the first exception a chunk threw.
void run_chunks(const ChunkJob& job);

}  // namespace detail

template <typename Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  if (n <= grain) {
    body(std::size_t{0}, n);
    return;
  }
  using B = std::remove_reference_t<Body>;
  detail::ChunkJob job{
      [](void* ctx, std::size_t b, std::size_t e) { (*static_cast<B*>(ctx))(b, e); },
      const_cast<void*>(static_cast<const void*>(&body)), n, grain};
  detail::run_chunks(job);
}

}  // namespace korva
