#include "core/ops/neutralize.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>
#include <optional>
#include <unordered_set>

#include "core/align.hpp"
#include "core/interrupt.hpp"
#include "core/ops/grid.hpp"
#include "core/ops/linalg.hpp"
#include "core/ops/row_sort.hpp"
#include "core/ops/window.hpp"

namespace korva::ops {

Matrix project_onto(const Panel& panel, const Dates& dates, const Symbols& symbols) {
  return project_cells(panel, dates, symbols);
}

namespace {

// A symbol is usable when its value and all its factors are finite (x - x is 0 exactly
// for finite x, NaN otherwise).
inline bool usable_symbol(const double* y, const double* const* cols, std::size_t nf,
                          std::size_t s) {
  double probe = y[s] - y[s];
  for (std::size_t f = 0; f < nf; ++f) probe += cols[f][s] - cols[f][s];
  return probe == 0.0;
}

// Adds the usable symbols' products to the upper triangle of the k-by-k normal matrix `a`
// and to `b` (both zero on entry): for each usable symbol in order, a[p][q] += x[p] * x[q]
// and b[p] += x[p] * y, where x is the symbol's design row (1.0 first when `add_const`,
// then the factor values). These are the sums of x'x and x'y over the design matrix's
// rows, in row order. Returns the number of usable symbols.
std::size_t accumulate_normal(const double* y, const double* const* cols, std::size_t m,
                              bool add_const, std::size_t k, double* a, double* b) {
  const std::size_t first = add_const ? 1 : 0;
  const std::size_t nf = k - first;
  std::vector<double> x(k);
  if (add_const) x[0] = 1.0;
  std::size_t usable = 0;
  for (std::size_t s = 0; s < m; ++s) {
    if (!usable_symbol(y, cols, nf, s)) continue;
    ++usable;
    for (std::size_t f = 0; f < nf; ++f) x[first + f] = cols[f][s];
    const double ys = y[s];
    for (std::size_t p = 0; p < k; ++p) {
      for (std::size_t q = p; q < k; ++q) a[p * k + q] += x[p] * x[q];
      b[p] += x[p] * ys;
    }
  }
  return usable;
}

// The same sums for NF factors and the constant known at compile time, in local
// accumulators that stay in registers. Each sum starts at 0.0 and adds the same products
// in the same order.
template <std::size_t NF, bool Const>
std::size_t accumulate_normal_fixed(const double* y, const double* const* cols, std::size_t m,
                                    double* a, double* b) {
  constexpr std::size_t kFirst = Const ? 1 : 0;
  constexpr std::size_t K = NF + kFirst;
  double sa[K][K] = {};
  double sb[K] = {};
  double x[K] = {};
  if constexpr (Const) x[0] = 1.0;
  std::size_t usable = 0;
  for (std::size_t s = 0; s < m; ++s) {
    if (!usable_symbol(y, cols, NF, s)) continue;
    ++usable;
    for (std::size_t f = 0; f < NF; ++f) x[kFirst + f] = cols[f][s];
    const double ys = y[s];
    for (std::size_t p = 0; p < K; ++p) {
      for (std::size_t q = p; q < K; ++q) sa[p][q] += x[p] * x[q];
      sb[p] += x[p] * ys;
    }
  }
  for (std::size_t p = 0; p < K; ++p) {
    for (std::size_t q = p; q < K; ++q) a[p * K + q] = sa[p][q];
    b[p] = sb[p];
  }
  return usable;
}

// Each usable symbol's residual y - (coef[0] * 1.0 + factors * coefs), NaN elsewhere; with
// the factor count NF known at compile time, or given as `nf` when NF is kAnyFactors.
inline constexpr std::size_t kAnyFactors = static_cast<std::size_t>(-1);

template <std::size_t NF, bool Const>
void residuals_of(const double* y, const double* const* cols, std::size_t m, std::size_t nf_given,
                  const double* coef, double* res) {
  const std::size_t nf = NF == kAnyFactors ? nf_given : NF;
  constexpr std::size_t kFirst = Const ? 1 : 0;
  for (std::size_t s = 0; s < m; ++s) {
    if (!usable_symbol(y, cols, nf, s)) {
      res[s] = kNaN;
      continue;
    }
    double fit = 0.0;
    if constexpr (Const) fit += 1.0 * coef[0];
    for (std::size_t f = 0; f < nf; ++f) fit += cols[f][s] * coef[kFirst + f];
    res[s] = y[s] - fit;
  }
}

template <std::size_t NF, bool Const>
void residuals_fixed(const double* y, const double* const* cols, std::size_t m, const double* coef,
                     double* res) {
  residuals_of<NF, Const>(y, cols, m, NF, coef, res);
}

void residuals(const double* y, const double* const* cols, std::size_t m, std::size_t nf,
               bool add_const, const double* coef, double* res) {
  if (add_const) {
    residuals_of<kAnyFactors, true>(y, cols, m, nf, coef, res);
  } else {
    residuals_of<kAnyFactors, false>(y, cols, m, nf, coef, res);
  }
}

// The kernels of one row for up to four factors, with or without the constant.
struct RowKernels {
  std::size_t (*accumulate)(const double*, const double* const*, std::size_t, double*,
                            double*) = nullptr;
  void (*residuals)(const double*, const double* const*, std::size_t, const double*,
                    double*) = nullptr;
};

template <std::size_t NF, bool Const>
constexpr RowKernels row_kernels() {
  if constexpr (NF == 0 && !Const) {
    return {};  // no regression at all
  } else {
    return {&accumulate_normal_fixed<NF, Const>, &residuals_fixed<NF, Const>};
  }
}

RowKernels fixed_row_kernels(std::size_t nf, bool add_const) {
  static constexpr RowKernels with_const[] = {row_kernels<0, true>(), row_kernels<1, true>(),
                                              row_kernels<2, true>(), row_kernels<3, true>(),
                                              row_kernels<4, true>()};
  static constexpr RowKernels without[] = {row_kernels<0, false>(), row_kernels<1, false>(),
                                           row_kernels<2, false>(), row_kernels<3, false>(),
                                           row_kernels<4, false>()};
  if (nf >= std::size(with_const)) return {};
  return add_const ? with_const[nf] : without[nf];
}

}  // namespace

Panel neutralize(const Panel& of, std::span<const Panel> factors, bool add_const) {
  const std::size_t t = of.rows();
  const std::size_t m = of.cols();
  const std::size_t nf = factors.size();
  const std::size_t k = nf + (add_const ? 1 : 0);
  // A regression needs more usable symbols than factors; with no more symbols than factors
  // every row stays NaN. Returning here also keeps the k-by-k normal matrix no larger than
  // the factor panels themselves, however long the factor list.
  if (m <= nf) return of.like();
  Panel out = of.blank_like();

  // Aligning a factor with `of` and projecting the aligned panel back onto `of`'s grid
  // reads each cell from the factor's last row of that date and last column of that
  // symbol, which is exactly a direct projection onto `of`'s labels. A factor already on
  // that grid is read in place.
  std::deque<GridMatrix> fm;
  for (const Panel& f : factors) fm.emplace_back(f, of.dates, of.symbols);

  const MutView o = mut_view(out.data);
  const RowKernels kernels = fixed_row_kernels(nf, add_const);
  for_row_blocks(t, [&](std::size_t r0, std::size_t r1) {
    std::vector<const double*> cols(nf);
    std::vector<double> a(k * k), b(k), coef(k);
    for (std::size_t d = r0; d < r1; ++d) {
      if (interrupted()) return;
      const double* y = of.data.row(d);
      double* res = o.row(d);
      for (std::size_t f = 0; f < nf; ++f) cols[f] = fm[f].row(d);
      // Normal equations in one pass over the usable symbols; only the upper triangle is
      // accumulated, and x[p] * x[q] == x[q] * x[p], so mirroring it is exact.
      std::fill(a.begin(), a.end(), 0.0);
      std::fill(b.begin(), b.end(), 0.0);
      const std::size_t usable =
          kernels.accumulate != nullptr
              ? kernels.accumulate(y, cols.data(), m, a.data(), b.data())
              : accumulate_normal(y, cols.data(), m, add_const, k, a.data(), b.data());
      if (usable <= nf) {
        std::fill_n(res, m, kNaN);
        continue;
      }
      if (k == 0) {
        for (std::size_t s = 0; s < m; ++s) {
          res[s] = usable_symbol(y, cols.data(), nf, s) ? y[s] : kNaN;
        }
        continue;
      }
      for (std::size_t p = 0; p < k; ++p) {
        for (std::size_t q = 0; q < p; ++q) a[p * k + q] = a[q * k + p];
      }
      if (!solve_normal(a, b, coef)) {
        std::fill_n(res, m, kNaN);
        continue;
      }
      if (kernels.residuals != nullptr) {
        kernels.residuals(y, cols.data(), m, coef.data(), res);
      } else {
        residuals(y, cols.data(), m, nf, add_const, coef.data(), res);
      }
    }
  });
  return out;
}

namespace {

// Every column's industry as a dense id, ids numbered in order of first appearance over
// the columns; names[id] is the industry name.
struct IndustryIds {
  std::vector<std::string> names;
  std::vector<std::size_t> id;
};

IndustryIds industry_ids(const Symbols& symbols, const IndustryMap& industry) {
  IndustryIds out;
  out.id.reserve(symbols.size());
  std::unordered_map<std::string_view, std::size_t> seen;
  for (const std::string& s : symbols) {
    auto it = industry.find(s);
    const std::string_view name = it == industry.end() ? kOtherIndustry : it->second;
    auto [pos, inserted] = seen.try_emplace(name, out.names.size());
    if (inserted) out.names.emplace_back(name);
    out.id.push_back(pos->second);
  }
  return out;
}

enum class Agg { Mean, Sum, Std };

std::optional<Agg> parse_agg(std::string_view agg) {
  if (agg == "mean") return Agg::Mean;
  if (agg == "sum") return Agg::Sum;
  if (agg == "std") return Agg::Std;
  return std::nullopt;
}

double aggregate_values(Agg agg, std::span<const double> v) {
  double sum = 0.0;
  for (double x : v) sum += x;
  const double n = static_cast<double>(v.size());
  switch (agg) {
    case Agg::Sum:
      return sum;
    case Agg::Mean:
      return sum / n;
    case Agg::Std: {
      if (v.size() < 2) return kNaN;
      const double mean = sum / n;
      double ss = 0.0;
      for (double x : v) ss += (x - mean) * (x - mean);
      return std::sqrt(ss / (n - 1.0));
    }
  }
  return kNaN;
}

std::unexpected<EngineError> bad_agg(std::string_view agg) {
  return eval_error("bad groupby agg '" + std::string(agg) + "'");
}

}  // namespace

std::vector<IndustryGroup> group_cols_by_industry(const Symbols& symbols,
                                                  const IndustryMap& industry,
                                                  std::span<const std::size_t> columns) {
  std::vector<IndustryGroup> groups;
  std::unordered_map<std::string_view, std::size_t> where;
  for (std::size_t c : columns) {
    auto it = industry.find(symbols[c]);
    const std::string_view name = it == industry.end() ? kOtherIndustry : it->second;
    auto [pos, inserted] = where.try_emplace(name, groups.size());
    if (inserted) groups.push_back({std::string(name), {}});
    groups[pos->second].columns.push_back(c);
  }
  return groups;
}

Panel neutralize_industry(const Panel& of, const IndustryMap& industry) {
  const std::size_t m = of.cols();
  const IndustryIds ids = industry_ids(of.symbols, industry);
  const std::size_t g = ids.names.size();
  Panel out = of.like();
  const MutView o = mut_view(out.data);
  for_row_blocks(of.rows(), [&](std::size_t r0, std::size_t r1) {
    std::vector<double> sum(g), mean(g);
    std::vector<std::size_t> count(g);
    for (std::size_t d = r0; d < r1; ++d) {
      if (interrupted()) return;
      const double* row = of.data.row(d);
      std::fill(sum.begin(), sum.end(), 0.0);
      std::fill(count.begin(), count.end(), 0);
      std::size_t usable = 0, groups = 0;
      for (std::size_t s = 0; s < m; ++s) {
        if (!std::isfinite(row[s])) continue;
        const std::size_t i = ids.id[s];
        sum[i] += row[s];
        if (count[i]++ == 0) ++groups;
        ++usable;
      }
      if (usable < 2 || groups < 2) continue;
      for (std::size_t i = 0; i < g; ++i) {
        if (count[i] > 0) mean[i] = sum[i] / static_cast<double>(count[i]);
      }
      double* res = o.row(d);
      for (std::size_t s = 0; s < m; ++s) {
        if (std::isfinite(row[s])) res[s] = row[s] - mean[ids.id[s]];
      }
    }
  });
  return out;
}

Panel industry_rank(const Panel& of, const IndustryMap& industry,
                    const std::vector<std::string>* categories) {
  const std::size_t m = of.cols();
  const IndustryIds ids = industry_ids(of.symbols, industry);
  const std::size_t g = ids.names.size();
  std::vector<unsigned char> ranked(g, 1);
  if (categories != nullptr) {
    const std::unordered_set<std::string_view> wanted(categories->begin(), categories->end());
    for (std::size_t i = 0; i < g; ++i) ranked[i] = wanted.contains(ids.names[i]);
  }
  Panel out = of.blank_like();
  const MutView o = mut_view(out.data);
  // Per date, the ranked finite cells are sorted by value once, then bucketed by industry
  // in that order (a stable counting sort), so that each bucket comes out sorted; each is
  // then ranked by runs of equal values: its mean position in the run and the size of its
  // industry go to rows in cache, and the ranks are written out in one sequential pass.
  for_row_blocks(of.rows(), [&](std::size_t r0, std::size_t r1) {
    RowSorter sorter(m);
    std::vector<double> kept(m), positions(m), sizes(m);
    std::vector<std::size_t> start(g + 1), fill(g);
    std::vector<std::uint32_t> bucket(m);
    for (std::size_t d = r0; d < r1; ++d) {
      if (interrupted()) return;
      const double* row = of.data.row(d);
      for (std::size_t s = 0; s < m; ++s) {
        kept[s] = std::isfinite(row[s]) && ranked[ids.id[s]] ? row[s] : kNaN;
      }
      sorter.sort(kept.data(), m, false);
      std::fill(start.begin(), start.end(), 0);
      for (const Item& it : sorter.items) ++start[ids.id[it.column] + 1];
      for (std::size_t i = 0; i < g; ++i) start[i + 1] += start[i];
      std::copy(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(g), fill.begin());
      for (const Item& it : sorter.items) bucket[fill[ids.id[it.column]]++] = it.column;
      for (std::size_t i = 0; i < g; ++i) {
        const std::size_t first = start[i];
        const std::size_t last = start[i + 1];
        const double c = static_cast<double>(last - first);
        for (std::size_t a = first; a < last;) {
          const double value = kept[bucket[a]];
          std::size_t run = a + 1;
          while (run < last && kept[bucket[run]] == value) ++run;
          const double t = static_cast<double>(a - first);
          const double e = static_cast<double>(run - a);
          const double position = t + (e + 1.0) / 2.0;
          for (; a < run; ++a) {
            positions[bucket[a]] = position;
            sizes[bucket[a]] = c;
          }
        }
      }
      double* res = o.row(d);
      for (std::size_t s = 0; s < m; ++s) {
        res[s] = kept[s] == kept[s] ? positions[s] / sizes[s] : kNaN;
      }
    }
  });
  return out;
}

Result<double> aggregate(std::string_view agg, std::span<const double> values) {
  const std::optional<Agg> kind = parse_agg(agg);
  if (!kind) return bad_agg(agg);
  return aggregate_values(*kind, values);
}

Result<Panel> groupby_category(const Panel& of, const IndustryMap& industry, std::string_view agg) {
  const std::size_t m = of.cols();
  const IndustryIds ids = industry_ids(of.symbols, industry);
  const std::size_t g = ids.names.size();

  // Output columns in ascending byte order of the names.
  std::vector<std::size_t> by_name(g);
  std::iota(by_name.begin(), by_name.end(), 0);
  std::sort(by_name.begin(), by_name.end(),
            [&](std::size_t l, std::size_t r) { return ids.names[l] < ids.names[r]; });
  std::vector<std::size_t> out_col(g);
  Symbols names;
  names.reserve(g);
  for (std::size_t c = 0; c < g; ++c) {
    out_col[by_name[c]] = c;
    names.push_back(ids.names[by_name[c]]);
  }
  // Members of each output column, in symbol order.
  std::vector<std::vector<std::size_t>> members(g);
  for (std::size_t s = 0; s < m; ++s) members[out_col[ids.id[s]]].push_back(s);

  const std::optional<Agg> kind = parse_agg(agg);
  if (!kind) {
    // An unknown aggregate fails only once some cell has a value to aggregate.
    const double* all = of.data.data();
    for (std::size_t i = 0, n = of.data.size(); i < n; ++i) {
      if (std::isfinite(all[i])) return bad_agg(agg);
    }
  }
  Matrix cells(of.rows(), g);
  const MutView o = mut_view(cells);
  for_row_blocks(of.rows(), [&](std::size_t r0, std::size_t r1) {
    std::vector<double> values;
    values.reserve(m);
    for (std::size_t d = r0; d < r1; ++d) {
      if (interrupted()) return;
      const double* row = of.data.row(d);
      double* res = o.row(d);
      for (std::size_t c = 0; c < g; ++c) {
        values.clear();
        for (std::size_t s : members[c]) {
          if (std::isfinite(row[s])) values.push_back(row[s]);
        }
        if (!values.empty()) res[c] = aggregate_values(*kind, values);
      }
    }
  });
  return Panel::create(of.dates, std::move(names), std::move(cells));
}

}  // namespace korva::ops
