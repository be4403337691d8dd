/*
 * Computes return, risk, trade and benchmark statistics for one equity curve. Curve metrics turn
 * the curve into daily returns, reduce them with mean_std and scale by the square root of 252
 * through annualised_ratio. Benchmark metrics go through paired_returns, so both series keep only
 * the indices where each return is defined. Trade metrics read only the trades that closed()
 * keeps. compute_metrics calls the others in turn and fills one Metrics, leaving a field at its
 * default where the input cannot define it.
 */
#include "core/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/calendar.hpp"

namespace korva {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Floor on the deviation in annualised_ratio: a zero or NaN deviation divides by this instead, so
// a lone return of 0.001 gives 0.001 / 1e-6 * 15.87, about 15875.
constexpr double kMinDeviation = 1e-6;
// About 15.87; a deviation of daily returns times this is a yearly figure.
const double kSqrtPeriods = std::sqrt(kPeriodsPerYear);

double plain_mean(std::span<const double> xs) {
  // Keeps NaN, unlike mean_std, so one NaN makes the mean NaN; its callers pass paired returns,
  // which hold none, or the exposure series.
  if (xs.empty()) return kNaN;
  double sum = 0.0;
  for (double x : xs) sum += x;
  return sum / static_cast<double>(xs.size());
}

std::vector<double> active_returns(std::span<const double> equity, std::span<const double> bench) {
  auto [s, b] = paired_returns(equity, bench);
  // Strategy return minus benchmark return on each paired index, written over the strategy vector.
  for (std::size_t k = 0; k < s.size(); ++k) s[k] -= b[k];
  return s;
}

std::string period_label(std::int32_t key, bool monthly) {
  char buf[32];
  if (monthly) {
    // A monthly key is date / 100, so 20240315 gives 202403, printed as "2024-03"; a yearly key is
    // printed as is.
    std::snprintf(buf, sizeof buf, "%d-%02d", key / 100, key % 100);
  } else {
    std::snprintf(buf, sizeof buf, "%d", key);
  }
  return buf;
}

}  // namespace

double annualised_ratio(const MeanStd& ms) {
  // fmax returns its other operand when one is NaN, so a NaN deviation also falls back to the
  // floor. Mean 0.001 and deviation 0.01 give 0.1 * 15.87, about 1.59.
  return ms.mean / std::fmax(ms.std, kMinDeviation) * kSqrtPeriods;
}

std::vector<double> daily_returns(std::span<const double> curve) {
  std::vector<double> r(curve.size(), kNaN);
  // Index 0 stays NaN as it has no previous point; a zero previous point gives an infinity or NaN.
  for (std::size_t k = 1; k < curve.size(); ++k) r[k] = curve[k] / curve[k - 1] - 1.0;
  return r;
}

MeanStd mean_std(std::span<const double> xs) {
  double sum = 0.0;
  std::size_t count = 0;
  for (double x : xs) {
    if (std::isnan(x)) continue;
    sum += x;
    ++count;
  }
  if (count == 0) return {kNaN, kNaN};
  const double mean = sum / static_cast<double>(count);
  if (count < 2) return {mean, kNaN};
  // Second pass: squared deviations about the mean of the non-NaN values, divided by count - 1
  // below.
  double squares = 0.0;
  for (double x : xs) {
    if (std::isnan(x)) continue;
    squares += (x - mean) * (x - mean);
  }
  return {mean, std::sqrt(squares / static_cast<double>(count - 1))};
}

std::pair<std::vector<double>, std::vector<double>> paired_returns(std::span<const double> a,
                                                                   std::span<const double> b) {
  const std::vector<double> ra = daily_returns(a);
  const std::vector<double> rb = daily_returns(b);
  std::pair<std::vector<double>, std::vector<double>> out;
  const std::size_t len = std::min(ra.size(), rb.size());
  for (std::size_t k = 0; k < len; ++k) {
    // Index 0 is always dropped, as both returns there are NaN; indices past the shorter curve are
    // never reached.
    if (std::isnan(ra[k]) || std::isnan(rb[k])) continue;
    out.first.push_back(ra[k]);
    out.second.push_back(rb[k]);
  }
  return out;
}

double ann_volatility(std::span<const double> equity) {
  // Needs at least two defined returns, so three points; fewer give NaN.
  return mean_std(daily_returns(equity)).std * kSqrtPeriods;
}

double sharpe(std::span<const double> equity) {
  return annualised_ratio(mean_std(daily_returns(equity)));
}

double sortino(std::span<const double> equity) {
  const std::vector<double> r = daily_returns(equity);
  const double mean = mean_std(r).mean;
  std::vector<double> downside;
  downside.reserve(r.size());
  // The downside series starts at index 1, counts a NaN return as 0 and clamps gains to 0, so
  // every period stays in the denominator; its sample deviation is taken about its own mean, not
  // about zero.
  for (std::size_t k = 1; k < r.size(); ++k) {
    downside.push_back(std::isnan(r[k]) ? 0.0 : std::min(r[k], 0.0));
  }
  const double dd = mean_std(downside).std;
  // No floor here, unlike sharpe: a zero downside deviation (no losing period) gives NaN, and the
  // negated test also catches a NaN deviation.
  if (!(dd > 0.0)) return kNaN;
  return mean / dd * kSqrtPeriods;
}

std::vector<double> drawdown_series(std::span<const double> equity) {
  std::vector<double> out(equity.size());
  // Starting at minus infinity makes the first point the peak; a NaN point never becomes the peak,
  // since every comparison with it is false.
  double peak = -kInf;
  for (std::size_t k = 0; k < equity.size(); ++k) {
    if (equity[k] > peak) peak = equity[k];
    out[k] = equity[k] / peak - 1.0;
  }
  return out;
}

double max_drawdown(std::span<const double> equity) {
  if (equity.empty()) return kNaN;
  // The drawdown series folded on the fly, without materialising it.
  double peak = -kInf;
  // Starting at 0, a curve that never falls returns 0. Example: 100, 120, 90 gives 90 / 120 - 1 =
  // -0.25.
  double worst = 0.0;
  for (double x : equity) {
    if (x > peak) peak = x;
    const double d = x / peak - 1.0;
    if (d < worst) worst = d;
  }
  return worst;
}

double year_frac(std::int32_t d0, std::int32_t d1) {
  const auto days = days_between(d0, d1);
  if (!days) return kNaN;
  // 3.15576e7 is 365.25 * 86400, the seconds in 365.25 days, so 730.5 days give 2.0 years.
  return static_cast<double>(*days * 86400) / 3.15576e7;
}

double beta(std::span<const double> equity, std::span<const double> bench) {
  const auto [s, b] = paired_returns(equity, bench);
  const std::size_t m = s.size();
  // Sample covariance over the benchmark's sample variance, both divided by m - 1; fewer than two
  // paired returns, or benchmark returns that are all equal (zero variance), give NaN.
  if (m < 2) return kNaN;
  const double ms = plain_mean(s);
  const double mb = plain_mean(b);
  double cov = 0.0;
  double var = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    cov += (s[k] - ms) * (b[k] - mb);
    var += (b[k] - mb) * (b[k] - mb);
  }
  const double denom = static_cast<double>(m - 1);
  cov /= denom;
  var /= denom;
  if (var == 0.0) return kNaN;
  return cov / var;
}

double alpha(std::span<const double> equity, std::span<const double> bench) {
  const double bt = beta(equity, bench);
  if (std::isnan(bt)) return kNaN;
  const auto [s, b] = paired_returns(equity, bench);
  // The paired returns are rebuilt since beta does not return them; the mean residual return is
  // annualised by 252, not by its square root.
  return (plain_mean(s) - bt * plain_mean(b)) * kPeriodsPerYear;
}

double tracking_error(std::span<const double> equity, std::span<const double> bench) {
  return mean_std(active_returns(equity, bench)).std * kSqrtPeriods;
}

double information_ratio(std::span<const double> equity, std::span<const double> bench) {
  return annualised_ratio(mean_std(active_returns(equity, bench)));
}

// The pointers point into the caller's span and are valid only while it is.
std::vector<const Trade*> closed(std::span<const Trade> trades) {
  std::vector<const Trade*> out;
  for (const Trade& t : trades) {
    if (t.exit_date) out.push_back(&t);
  }
  return out;
}

double avg_win(std::span<const Trade> trades) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const Trade* t : closed(trades)) {
    // A zero-return trade counts neither as a win here nor as a loss in avg_loss.
    if (t->ret > 0.0) {
      sum += t->ret;
      ++count;
    }
  }
  return count == 0 ? kNaN : sum / static_cast<double>(count);
}

double avg_loss(std::span<const Trade> trades) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const Trade* t : closed(trades)) {
    if (t->ret < 0.0) {
      sum += t->ret;
      ++count;
    }
  }
  return count == 0 ? kNaN : sum / static_cast<double>(count);
}

std::size_t max_consecutive_losses(std::span<const Trade> trades) {
  std::vector<const Trade*> order = closed(trades);
  // stable_sort keeps list order among trades closed on the same date.
  std::stable_sort(order.begin(), order.end(),
                   [](const Trade* a, const Trade* b) { return *a->exit_date < *b->exit_date; });
  std::size_t best = 0;
  std::size_t current = 0;
  for (const Trade* t : order) {
    // A zero return also breaks the streak: returns -1, -2, 0, -3 give 2.
    current = t->ret < 0.0 ? current + 1 : 0;
    best = std::max(best, current);
  }
  return best;
}

std::vector<PeriodReturn> period_returns(std::span<const std::int32_t> dates,
                                         std::span<const double> equity, bool monthly) {
  std::vector<PeriodReturn> out;
  const std::size_t n = dates.size();
  // Empty input, or dates and curve of different lengths, give no period.
  if (n == 0 || equity.size() != n) return out;
  const std::int32_t divisor = monthly ? 100 : 10000;
  double base = equity[0];
  for (std::size_t k = 1; k < n; ++k) {
    const std::int32_t prev = dates[k - 1] / divisor;
    if (dates[k] / divisor == prev) continue;
    // A period closes at the point before the key changes, and that point becomes the next base.
    // Monthly example: dates 20240130, 20240131, 20240201 with values 100, 110, 121 give January
    // 110 / 100 - 1 = 0.1 and February 121 / 110 - 1 = 0.1.
    out.push_back({period_label(prev, monthly), equity[k - 1] / base - 1.0});
    base = equity[k - 1];
  }
  // The loop never closes the last period; it ends at the final point.
  out.push_back({period_label(dates[n - 1] / divisor, monthly), equity[n - 1] / base - 1.0});
  return out;
}

RollingRisk rolling_risk(std::span<const double> equity, std::size_t window) {
  const std::size_t n = equity.size();
  RollingRisk out{std::vector<double>(n, kNaN), std::vector<double>(n, kNaN)};
  // A curve no longer than the window leaves every value NaN.
  if (n <= window) return out;
  const std::vector<double> r = daily_returns(equity);
  for (std::size_t j = window; j < n; ++j) {
    // Since j >= window, the window starts at index 1 or later and never holds the leading NaN
    // return.
    const MeanStd ms = mean_std(std::span<const double>(r).subspan(j + 1 - window, window));
    out.sharpe[j] = annualised_ratio(ms);
    out.volatility[j] = ms.std * kSqrtPeriods;
  }
  return out;
}

std::vector<double> rolling_sharpe(std::span<const double> equity, std::size_t window) {
  return rolling_risk(equity, window).sharpe;
}

std::vector<double> rolling_volatility(std::span<const double> equity, std::size_t window) {
  return rolling_risk(equity, window).volatility;
}

Metrics compute_metrics(std::span<const std::int32_t> dates, std::span<const double> equity,
                        std::span<const Trade> trades, std::span<const double> exposure,
                        const std::vector<double>* bench) {
  Metrics mt;
  const std::size_t n = equity.size();

  // NaN when either end point is NaN.
  if (n > 0) mt.total_return = equity[n - 1] / equity[0] - 1.0;
  if (n >= 2 && dates.size() >= 2) {
    const double years = year_frac(dates.front(), dates.back());
    // Example: an end 1.21 times the start over dates two years apart gives 1.21^(1/2) - 1 = 0.1.
    if (!std::isnan(years)) mt.cagr = std::pow(equity[n - 1] / equity[0], 1.0 / years) - 1.0;
  }
  mt.ann_volatility = ann_volatility(equity);
  mt.sharpe = sharpe(equity);
  mt.sortino = sortino(equity);
  mt.max_drawdown = max_drawdown(equity);
  if (n >= 2 && !std::isnan(mt.cagr)) {
    // A curve that never falls has drawdown 0 and gives an infinite ratio.
    mt.calmar = mt.max_drawdown == 0.0 ? kInf : mt.cagr / std::fabs(mt.max_drawdown);
  }
  if (n > 0) {
    mt.recovery_factor =
        mt.max_drawdown == 0.0 ? kInf : mt.total_return / std::fabs(mt.max_drawdown);
  }
  {
    // Longest run, in points, spent below the running peak; a NaN drawdown fails the test and
    // resets the run.
    std::size_t run = 0;
    std::size_t longest = 0;
    for (double d : drawdown_series(equity)) {
      run = d < 0.0 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    mt.max_drawdown_duration = static_cast<double>(longest);
  }

  // Trade statistics over the closed trades.
  const std::vector<const Trade*> done = closed(trades);
  const double count = static_cast<double>(done.size());
  mt.num_trades = count;
  if (!done.empty()) {
    std::size_t wins = 0;
    double gains = 0.0;
    double losses = 0.0;
    double sum = 0.0;
    double periods = 0.0;
    // fmax and fmin skip a NaN return, so trades whose returns are all NaN leave these infinities.
    double best = -kInf;
    double worst = kInf;
    for (const Trade* t : done) {
      if (t->ret > 0.0) {
        ++wins;
        gains += t->ret;
      } else if (t->ret < 0.0) {
        losses += t->ret;
      }
      sum += t->ret;
      periods += static_cast<double>(t->period);
      best = std::fmax(best, t->ret);
      worst = std::fmin(worst, t->ret);
    }
    mt.win_rate = static_cast<double>(wins) / count;
    // No losing trade gives infinity, even with no gains. Example: gains 0.3 and losses -0.1 give
    // 3.
    mt.profit_factor = losses == 0.0 ? kInf : gains / std::fabs(losses);
    mt.expectancy = sum / count;
    mt.avg_holding_period = periods / count;
    mt.best_trade = best;
    mt.worst_trade = worst;
  }
  mt.avg_win = avg_win(trades);
  mt.avg_loss = avg_loss(trades);
  // NaN unless there is at least one win and one loss.
  mt.payoff_ratio = mt.avg_win / std::fabs(mt.avg_loss);
  mt.max_consecutive_losses = static_cast<double>(max_consecutive_losses(trades));

  if (!exposure.empty()) {
    std::size_t invested = 0;
    // A NaN or non-positive exposure counts as out of the market.
    for (double e : exposure) invested += e > 0.0 ? 1 : 0;
    mt.time_in_market = static_cast<double>(invested) / static_cast<double>(exposure.size());
    // plain_mean keeps NaN, so one NaN exposure makes this NaN.
    mt.avg_exposure = plain_mean(exposure);
  }

  if (bench != nullptr) {
    double first = kNaN;
    double last = kNaN;
    // Benchmark return runs from its first to its last non-NaN value; no such value, or a zero
    // first one, gives NaN.
    for (double b : *bench) {
      if (std::isnan(b)) continue;
      if (std::isnan(first)) first = b;
      last = b;
    }
    const double bench_return = std::isnan(first) || first == 0.0 ? kNaN : last / first - 1.0;
    mt.benchmark_return = bench_return;
    // All six benchmark fields are set once a benchmark is given, possibly to NaN.
    mt.alpha = alpha(equity, *bench);
    mt.beta = beta(equity, *bench);
    mt.excess_return = mt.total_return - bench_return;
    mt.tracking_error = tracking_error(equity, *bench);
    mt.information_ratio = information_ratio(equity, *bench);
  }
  return mt;
}

}  // namespace korva
