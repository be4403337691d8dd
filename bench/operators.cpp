// Every operator on a 5040 x 3000 panel (20 years of trading days, 3000 symbols), next to
// a baseline measured in the same run: one pass that reads the operator's input panels and
// writes one output panel, single-threaded. For each operator it prints the time with one
// thread and with all threads (wall time, best of a few runs), the single-threaded ratio to
// its baseline and its target (2 for element-wise, time-series, technical and signal
// operators, 6 for cross-sectional, group, neutralization and rotation operators), and the
// speed-up of all threads over one. Last, the page faults of a fresh full-size result.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/ops/arith.hpp"
#include "core/ops/cross_section.hpp"
#include "core/ops/indicators.hpp"
#include "core/ops/neutralize.hpp"
#include "core/ops/rebalance.hpp"
#include "core/ops/rotation.hpp"
#include "core/ops/signals.hpp"
#include "core/ops/ta.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"
#include "core/storage.hpp"

namespace {

using namespace korva;

// 5040 x 3000 is 15,120,000 cells, so each panel of 8-byte doubles takes about 121 MB, far more
// than any cache; every timing here is bound by memory traffic.
constexpr std::size_t kDates = 5040;
constexpr std::size_t kSymbols = 3000;

// Each timed body adds one cell of its output to this volatile, so the compiler cannot drop the
// work as unused.
volatile double sink = 0.0;

template <typename F>
double wall_ms(int reps, F&& f) {
  // Starting at 1e300 means the first run always becomes the best; the minimum over runs drops
  // scheduler noise and the first run's cost of touching fresh pages.
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(
        best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
  }
  return best;
}

// ru_minflt counts minor page faults of the whole process so far; only differences between two
// calls are meaningful.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

Panel blank() {
  // Weekdays from 3 January 2000, as the calendar operators need real dates.
  Dates dates;
  // Days 1 to 28 of each month minus those with d % 7 of 0 or 6 (6, 7, 13, 14, 20, 21, 27, 28)
  // leave 20 dates a month, 240 a year, so 5040 dates run through the end of 2020.
  for (int y = 2000; dates.size() < kDates; ++y) {
    for (int mo = 1; mo <= 12 && dates.size() < kDates; ++mo) {
      for (int d = 1; d <= 28 && dates.size() < kDates; ++d) {
        if (d % 7 != 0 && d % 7 != 6) dates.push_back(std::int32_t(y * 10000 + mo * 100 + d));
      }
    }
  }
  Symbols symbols(kSymbols);
  for (std::size_t j = 0; j < kSymbols; ++j) symbols[j] = "S" + std::to_string(j);
  return Panel{std::move(dates), std::move(symbols), Matrix(kDates, kSymbols)};
}

struct Market {
  Panel close, high, low, volume;
};

// Random-walk prices; every 10th symbol lists late, and about 0.1% of the cells are gaps.
Market make_market() {
  // A fixed seed gives every run and every build the same market, so timings compare like with
  // like.
  std::mt19937_64 rng(11);
  std::normal_distribution<double> step(0.0, 0.02);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Market m{blank(), blank(), blank(), blank()};
  std::vector<double> price(kSymbols);
  for (double& p : price) p = 20.0 + 80.0 * u(rng);
  for (std::size_t i = 0; i < kDates; ++i) {
    for (std::size_t j = 0; j < kSymbols; ++j) {
      price[j] *= 1.0 + step(rng);
      // Symbols with j % 10 != 0 trade from the first row; the others list at row (j % 97) * 30,
      // e.g. j = 10 lists at row 300 and j = 0 at row 0, at most row 2880.
      const bool listed = j % 10 != 0 || i >= (j % 97) * 30;
      const bool gap = u(rng) < 0.001;
      // The walk in price[j] keeps moving through unlisted rows and gaps; only the stored close is
      // NaN there, and high and low inherit that NaN through c.
      const double c = listed && !gap ? price[j] : kNaN;
      // With a finite close, low = c - range * u <= c <= c + range = high, and range is below 2%
      // of the price.
      const double range = price[j] * 0.02 * u(rng);
      m.close.data(i, j) = c;
      m.high.data(i, j) = c + range;
      m.low.data(i, j) = c - range * u(rng);
      m.volume.data(i, j) = listed ? 1e5 * (1.0 + u(rng)) : kNaN;
    }
  }
  return m;
}

// The baseline: read `inputs` panels and write one output panel, one plain pass.
double baseline_ms(const std::vector<const Panel*>& inputs) {
  return wall_ms(5, [&] {
    // Uninitialized storage keeps zero-filling out of the baseline, as an operator writing every
    // cell would also skip it.
    Matrix out = Matrix::uninitialized(kDates, kSymbols);
    double* o = out.data();
    const std::size_t cells = out.size();
    const double* a = inputs[0]->data.data();
    if (inputs.size() == 1) {
      for (std::size_t i = 0; i < cells; ++i) o[i] = a[i] * 2.0;
    } else {
      const double* b = inputs[1]->data.data();
      // With two or three inputs the missing pointers repeat the last given panel, so the loop
      // always reads four arrays; {close, volume} computes close + 3 * volume.
      const double* c = inputs.size() > 2 ? inputs[2]->data.data() : b;
      const double* d = inputs.size() > 3 ? inputs[3]->data.data() : c;
      for (std::size_t i = 0; i < cells; ++i) o[i] = a[i] + b[i] + c[i] + d[i];
    }
    // inputs must hold at least one panel: inputs[0] is read unconditionally.
    sink = sink + o[cells - 1];
  });
}

}  // namespace

int main() {
  const Market m = make_market();
  // signal and mom are built once, outside any timing, so entries that consume them are charged
  // only for their own operator.
  const Panel signal = ops::rise(m.close, 1);
  const Panel mom = ops::pct_change(m.close, 60);
  const Panel& c = m.close;
  const Panel& h = m.high;
  const Panel& l = m.low;
  const Panel& v = m.volume;
  std::unordered_map<std::string, std::string> industry;
  // Symbol j goes to group G(j % 40), giving 40 groups of 75 symbols each.
  for (std::size_t j = 0; j < kSymbols; ++j) industry[c.symbols[j]] = "G" + std::to_string(j % 40);

  // The full thread count is read before the loop forces one thread, and each entry restores it
  // for its second timing.
  const std::size_t threads = num_threads();
  std::printf("panel %zu x %zu; %zu threads; kernels: %s\n", kDates, kSymbols, threads,
              isa_name(active_isa()));
  std::printf("%-24s %9s %9s %9s %7s %7s %8s\n", "operator", "base ms", "1 thr ms", "all ms",
              "ratio", "target", "speedup");

  struct Entry {
    const char* name;
    std::vector<const Panel*> inputs;
    double target;
    std::function<Panel()> run;
  };
  const std::size_t n = 20;
  const Panel* C = &c;
  const std::vector<const Panel*> hlc = {&h, &l, &c};
  const std::vector<const Panel*> hlcv = {&h, &l, &c, &v};
  // Each entry's inputs size its baseline only; entries run on mom or on fall(close, 5) list close
  // or signal, which have the same shape.
  const std::vector<Entry> entries = {
      {"close * 2", {C}, 2, [&] { return ops::scalar_rhs(c, 2.0, ops::BinaryFn::Mul); }},
      {"close / volume", {C, &v}, 2, [&] { return ops::div(c, v); }},
      {"close > high", {C, &h}, 2, [&] { return ops::gt(c, h); }},
      {"average(20)", {C}, 2, [&] { return ops::average(c, n); }},
      {"average(250)", {C}, 2, [&] { return ops::average(c, 250); }},
      {"average(0)", {C}, 2, [&] { return ops::average(c, 0); }},
      {"ema(20)", {C}, 2, [&] { return ops::ema(c, n); }},
      {"rolling_std(20)", {C}, 2, [&] { return ops::rolling_std(c, n); }},
      {"rsi(14)", {C}, 2, [&] { return ops::rsi(c, 14); }},
      {"rolling_max(20)", {C}, 2, [&] { return ops::rolling_max(c, n); }},
      {"rolling_max(250)", {C}, 2, [&] { return ops::rolling_max(c, 250); }},
      {"pct_change(1)", {C}, 2, [&] { return ops::pct_change(c, 1); }},
      {"rise(1)", {C}, 2, [&] { return ops::rise(c, 1); }},
      {"shift(1)", {C}, 2, [&] { return c.shift(1); }},
      {"atr(14)", hlc, 2, [&] { return *ops::atr(h, l, c, 14); }},
      {"natr(14)", hlc, 2, [&] { return *ops::natr(h, l, c, 14); }},
      {"plus_di(14)", hlc, 2, [&] { return *ops::di_panel(h, l, c, 14, true); }},
      {"adx(14)", hlc, 2, [&] { return *ops::adx(h, l, c, 14); }},
      {"willr(14)", hlc, 2, [&] { return *ops::willr(h, l, c, 14); }},
      {"stoch_k(14)", hlc, 2, [&] { return *ops::stoch_k(h, l, c, 14); }},
      {"stoch_d(14, 3)", hlc, 2, [&] { return *ops::stoch_d(h, l, c, 14, 3); }},
      {"cci(20)", hlc, 2, [&] { return *ops::cci(h, l, c, n); }},
      {"mfi(14)", hlcv, 2, [&] { return *ops::mfi(h, l, c, v, 14); }},
      {"vwap(20)", hlcv, 2, [&] { return *ops::vwap(h, l, c, v, n); }},
      {"obv", {C, &v}, 2, [&] { return *ops::obv(c, v); }},
      {"aroon_up(25)", {&h}, 2, [&] { return ops::aroon_dir(h, 25, true); }},
      {"is_entry", {&signal}, 2, [&] { return ops::is_entry(signal); }},
      {"sustain(20, 15)", {&signal}, 2, [&] { return ops::sustain(signal, 20, 15); }},
      {"rank_cs", {C}, 6, [&] { return ops::rank_cs(c, true, true); }},
      {"top_n(100)", {C}, 6, [&] { return ops::top_n(c, 100, true); }},
      {"normalize_row", {C}, 6, [&] { return ops::normalize_row(c); }},
      {"neutralize([volume])",
       {C, &v},
       6,
       [&] { return ops::neutralize(mom, std::span(&v, 1), true); }},
      {"neutralize_industry", {C}, 6, [&] { return ops::neutralize_industry(mom, industry); }},
      {"industry_rank", {C}, 6, [&] { return ops::industry_rank(mom, industry, nullptr); }},
      {"rebalance(ME)", {C}, 6, [&] { return *ops::rebalance_freq(c, *ops::period_code("ME")); }},
      {"hold_until",
       {&signal, &signal},
       6,
       [&] {
         ops::HoldUntilOpts opts;
         opts.nstocks_limit = 100;
         return ops::hold_until(signal, ops::fall(c, 5), opts);
       }},
  };
  for (const auto& e : entries) {
    // The baseline is always timed single-threaded, so its ratio compares like with like against
    // the one-thread time.
    set_num_threads(1);
    const double base = baseline_ms(e.inputs);
    auto run = [&] {
      const Panel out = e.run();
      // An empty output is skipped so no cell before the start is read.
      if (!out.data.empty()) sink = sink + out.data.data()[out.data.size() - 1];
    };
    const double one = wall_ms(3, run);
    set_num_threads(threads);
    const double all = wall_ms(3, run);
    // ratio is one-thread time over baseline and is flagged "over" past the target; speedup is
    // one-thread over all-thread time.
    std::printf("%-24s %9.1f %9.1f %9.1f %7.2f %7.0f %7.2fx%s\n", e.name, base, one, all,
                one / base, e.target, one / all, one / base > e.target ? "  over" : "");
  }

  // Page faults of a fresh full-size result: once with no kept block of that size, once
  // reusing one.
  release_kept_storage();
  long before = minor_faults();
  {
    // The scope destroys the result before the fault count is read again; after
    // release_kept_storage the first result must fault in new pages.
    const Panel out = ops::average(c, n);
  }
  const long fresh = minor_faults() - before;
  before = minor_faults();
  {
    // This second result can take the block the first one left kept, so its fault count shows what
    // reuse saves.
    const Panel out = ops::average(c, n);
  }
  const long reused = minor_faults() - before;
  // The size shown is 15,120,000 * 8 / 1,000,000 = 120 under integer division.
  std::printf("page faults of a fresh %zu MB result: %ld (a reused block: %ld)\n",
              kDates * kSymbols * 8 / 1000000, fresh, reused);
  return 0;
}
