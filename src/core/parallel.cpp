#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include "core/interrupt.hpp"

namespace korva {

namespace {

std::size_t machine_threads() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
#endif
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

std::size_t default_threads() {
  if (const char* env = std::getenv("KORVA_NUM_THREADS")) {
    const std::string_view text(env);
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value >= 1) return value;
  }
  return machine_threads();
}

// One job at a time runs on the pool; its chunks are handed out through `next`.
struct Job {
  detail::ChunkJob work;
  std::size_t chunks = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  InterruptScope* scope = nullptr;
  std::mutex error_mu;
  std::exception_ptr error;
};

// Runs chunks of `job` until none is left; returns how many this thread ran.
std::size_t work_on(Job& job) {
  std::size_t ran = 0;
  for (;;) {
    const std::size_t c = job.next.fetch_add(1, std::memory_order_relaxed);
    if (c >= job.chunks) break;
    if (job.scope == nullptr || !job.scope->stopped()) {
      const std::size_t begin = c * job.work.grain;
      const std::size_t end = std::min(job.work.n, begin + job.work.grain);
      try {
        job.work.run(job.work.context, begin, end);
      } catch (...) {
        std::lock_guard lock(job.error_mu);
        if (!job.error) job.error = std::current_exception();
      }
    }
    ++ran;
  }
  return ran;
}

class Pool {
 public:
  explicit Pool(std::size_t workers) {
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        // The system refused another thread: the caller and the workers started so far
        // do the work (results do not depend on how many run).
        break;
      }
    }
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs the job with the workers' help; the caller must hold the pool.
  void run(Job& job) {
    {
      std::lock_guard lock(mu_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    const std::size_t mine = work_on(job);
    finished(job, mine);
    {
      std::unique_lock lock(mu_);
      auto done = [&] { return job.finished.load() == job.chunks && busy_ == 0; };
      // While the workers finish, the caller keeps answering its scope's poll (Ctrl-C),
      // so a stop reaches the chunks still running within a poll interval.
      while (!done_.wait_for(lock, InterruptScope::kPollInterval, done)) {
        lock.unlock();
        (void)interrupted();
        lock.lock();
      }
      job_ = nullptr;
    }
  }

 private:
  void finished(Job& job, std::size_t ran) {
    if (ran == 0) return;
    if (job.finished.fetch_add(ran) + ran == job.chunks) {
      std::lock_guard lock(mu_);
      done_.notify_all();
    }
  }

  void loop() {
    std::size_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || (job_ != nullptr && generation_ != seen); });
      if (quit_) return;
      seen = generation_;
      Job* job = job_;
      ++busy_;
      lock.unlock();
      InterruptScope* outer = InterruptScope::borrow(job->scope);
      const std::size_t ran = work_on(*job);
      InterruptScope::borrow(outer);
      finished(*job, ran);
      lock.lock();
      --busy_;
      if (busy_ == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  Job* job_ = nullptr;
  std::size_t generation_ = 0;
  std::size_t busy_ = 0;
  bool quit_ = false;
};

// The pool and its size. `use` is held by the one job that runs on the pool at a time.
struct State {
  std::mutex use;
  std::size_t threads = 0;  // 0: not decided yet
  std::unique_ptr<Pool> pool;
};

State& state() {
  static auto* s = new State();  // never destroyed: workers may outlive static destructors
  return *s;
}

thread_local bool t_in_chunk = false;

#if defined(__linux__)
// In a forked child the workers do not exist: forget the pool (without joining threads
// that are not there) and let the child build its own.
void after_fork_in_child() {
  State& s = state();
  new (&s.use) std::mutex();
  (void)s.pool.release();
}
const bool g_fork_handler = [] {
  pthread_atfork(nullptr, nullptr, after_fork_in_child);
  return true;
}();
#endif

void run_serially(Job& job) {
  work_on(job);
}

}  // namespace

SerialScope::SerialScope() : saved_(t_in_chunk) {
  t_in_chunk = true;
}

SerialScope::~SerialScope() {
  t_in_chunk = saved_;
}

std::size_t num_threads() {
  State& s = state();
  std::lock_guard lock(s.use);
  if (s.threads == 0) s.threads = default_threads();
  return s.threads;
}

void set_num_threads(std::size_t n) {
  if (n == 0) n = 1;
  State& s = state();
  std::unique_ptr<Pool> old;
  {
    std::lock_guard lock(s.use);
    s.threads = n;
    if (s.pool) old = std::move(s.pool);
  }
  // Joined outside the lock; the next job builds a pool of the new size.
}

namespace detail {

void run_chunks(const ChunkJob& work) {
  Job job;
  job.work = work;
  job.chunks = (work.n + work.grain - 1) / work.grain;
  job.scope = InterruptScope::current();
  State& s = state();
  std::unique_lock lock(s.use, std::try_to_lock);
  if (t_in_chunk || !lock.owns_lock()) {
    run_serially(job);
  } else {
    if (s.threads == 0) s.threads = default_threads();
    if (s.threads <= 1) {
      lock.unlock();
      run_serially(job);
    } else {
      if (!s.pool) s.pool = std::make_unique<Pool>(s.threads - 1);
      t_in_chunk = true;
      try {
        s.pool->run(job);
      } catch (...) {
        t_in_chunk = false;
        throw;
      }
      t_in_chunk = false;
    }
  }
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace detail

}  // namespace korva
