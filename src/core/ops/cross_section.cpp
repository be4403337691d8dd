#include "core/ops/cross_section.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/interrupt.hpp"
#include "core/ops/row_sort.hpp"
#include "core/ops/window.hpp"

namespace korva::ops {

namespace {

// The n-th largest of `keys` (n >= 1, n <= keys.size()), found digit by digit from the top:
// each pass counts the candidates' next 11 bits and keeps the bucket holding the n-th, until
// few enough candidates are left to select among directly.
std::uint64_t nth_largest(std::vector<std::uint64_t>& keys, std::size_t n) {
  constexpr unsigned kBits = 11;
  constexpr std::size_t kBuckets = std::size_t(1) << kBits;
  constexpr std::size_t kDirect = 48;
  std::array<std::uint32_t, kBuckets> count;
  std::size_t candidates = keys.size();
  // Digits from the top: bits 53-63, 42-52, ..., 9-19, then 0-8 (the shift stops at 0).
  for (unsigned shift = 64 - kBits; candidates > kDirect;
       shift = shift >= kBits ? shift - kBits : 0) {
    count.fill(0);
    for (std::size_t i = 0; i < candidates; ++i) ++count[(keys[i] >> shift) & (kBuckets - 1)];
    std::size_t above = 0;
    std::size_t bucket = kBuckets;
    while (bucket-- > 0) {
      if (above + count[bucket] >= n) break;
      above += count[bucket];
    }
    n -= above;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < candidates; ++i) {
      if (((keys[i] >> shift) & (kBuckets - 1)) == bucket) keys[kept++] = keys[i];
    }
    candidates = kept;
    if (shift == 0) return keys[0];  // every digit fixed: the candidates are equal
  }
  const auto end = keys.begin() + static_cast<std::ptrdiff_t>(candidates);
  const auto nth = end - static_cast<std::ptrdiff_t>(n);
  std::nth_element(keys.begin(), nth, end);
  return *nth;
}

// top_n's row by the values' order keys, for rows whose values have no finite range to
// cut (an infinity among them): `orow` gets 1.0 for the n best cells, 0.0 elsewhere.
void top_n_by_keys(const double* row, std::size_t m, std::size_t n, bool largest,
                   std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& column,
                   std::vector<std::uint64_t>& work, double* orow) {
  // Keys ordered so that the chosen cells have the largest ones. Branch-free compaction:
  // every cell is written, and the position moves on only for a value.
  keys.resize(m);
  column.resize(m);
  std::size_t count = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const double v = row[j];
    keys[count] = order_key(v, !largest);
    column[count] = static_cast<std::uint32_t>(j);
    count += v == v;
  }
  keys.resize(count);
  column.resize(count);
  std::fill_n(orow, m, 0.0);
  if (n >= keys.size()) {
    for (std::uint32_t j : column) orow[j] = 1.0;
    return;
  }
  // Every key above the cut, then cells at the cut in column order until n are taken.
  work.assign(keys.begin(), keys.end());
  const std::uint64_t cut = nth_largest(work, n);
  std::size_t above = 0;
  for (std::uint64_t k : keys) above += k > cut;
  std::size_t at_cut = n - above;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] > cut) {
      orow[column[i]] = 1.0;
    } else if (keys[i] == cut && at_cut > 0) {
      orow[column[i]] = 1.0;
      --at_cut;
    }
  }
}

}  // namespace

Panel rank_cs(const Panel& p, bool pct, bool ascending) {
  Panel out = p.blank_like();
  const std::size_t m = p.cols();
  const ConstView x = view(p.data);
  const MutView o = mut_view(out.data);
  for_row_blocks(p.rows(), [&](std::size_t r0, std::size_t r1) {
    RowSorter sorter(m);
    // Twice each cell's rank, by column: filled in sorted order, in cache, then divided
    // and written out in one sequential pass.
    std::vector<double> doubled(m);
    for (std::size_t t = r0; t < r1; ++t) {
      if (interrupted()) return;
      const double* row = x.row(t);
      sorter.sort(row, m, !ascending);
      const auto& items = sorter.items;
      for (std::size_t i = 0; i < items.size();) {
        const std::size_t j = sorter.run_end(row, i);
        // The mean of the 1-based positions i + 1 to j, doubled.
        const double sum = static_cast<double>((i + 1) + j);
        for (std::size_t g = i; g < j; ++g) doubled[items[g].column] = sum;
        i = j;
      }
      const double divisor = pct ? static_cast<double>(items.size()) : 1.0;
      double* orow = o.row(t);
      for (std::size_t j = 0; j < m; ++j) {
        orow[j] = row[j] == row[j] ? doubled[j] / 2.0 / divisor : kNaN;
      }
    }
  });
  return out;
}

Panel top_n(const Panel& p, std::size_t n, bool largest) {
  if (n == 0) return p.like(0.0);
  Panel out = p.blank_like();
  const std::size_t m = p.cols();
  const ConstView x = view(p.data);
  const MutView o = mut_view(out.data);
  for_row_blocks(p.rows(), [&](std::size_t r0, std::size_t r1) {
    std::vector<std::uint32_t> position(m);
    std::vector<double> candidates;
    std::vector<std::uint64_t> keys, work;  // rows with an infinity
    std::vector<std::uint32_t> column;
    for (std::size_t t = r0; t < r1; ++t) {
      if (interrupted()) return;
      const double* row = x.row(t);
      double* orow = o.row(t);
      const RowScale scale = RowScale::of(row, m);
      if (!scale.usable) {
        top_n_by_keys(row, m, n, largest, keys, column, work, orow);
        continue;
      }
      // Positions from the best end, counted by their top digit.
      constexpr unsigned kLow = RowScale::kBits / 2;
      std::array<std::uint32_t, std::size_t(1) << (RowScale::kBits - kLow)> count{};
      std::size_t present = 0;
      for (std::size_t j = 0; j < m; ++j) {
        const double v = row[j];
        const bool here = v == v;
        position[j] = scale.position(v, largest);
        count[position[j] >> kLow] += here;
        present += here;
      }
      if (n >= present) {
        for (std::size_t j = 0; j < m; ++j) orow[j] = row[j] == row[j] ? 1.0 : 0.0;
        continue;
      }
      // The digit holding the n-th best: every value with a smaller one is better than
      // it, every value with a larger one worse, and equal values share a digit.
      std::size_t ahead = 0;
      std::size_t digit = 0;
      while (ahead + count[digit] < n) ahead += count[digit++];
      candidates.clear();
      for (std::size_t j = 0; j < m; ++j) {
        if (position[j] >> kLow == digit && row[j] == row[j]) candidates.push_back(row[j]);
      }
      auto better = [largest](double a, double b) { return largest ? a > b : a < b; };
      const auto nth = candidates.begin() + static_cast<std::ptrdiff_t>(n - ahead - 1);
      std::nth_element(candidates.begin(), nth, candidates.end(), better);
      const double cut = *nth;
      // Every value better than the cut, then values equal to it in column order until n
      // are taken: exactly the first n cells of a stable sort by value.
      std::size_t before_cut = ahead, at_cut = 0;
      for (double c : candidates) {
        before_cut += better(c, cut);
        at_cut += c == cut;
      }
      std::size_t taken_at_cut = n - before_cut;
      if (taken_at_cut == at_cut) {
        for (std::size_t j = 0; j < m; ++j) {
          orow[j] = better(row[j], cut) || row[j] == cut ? 1.0 : 0.0;
        }
        continue;
      }
      for (std::size_t j = 0; j < m; ++j) {
        const bool tie = row[j] == cut && taken_at_cut > 0;
        taken_at_cut -= tie;
        orow[j] = better(row[j], cut) || tie ? 1.0 : 0.0;
      }
    }
  });
  return out;
}

Panel normalize_row(const Panel& p) {
  Panel out = p.blank_like();
  const std::size_t m = p.cols();
  const ConstView x = view(p.data);
  const MutView o = mut_view(out.data);
  for_row_blocks(p.rows(), [&](std::size_t r0, std::size_t r1) {
    for (std::size_t t = r0; t < r1; ++t) {
      if (interrupted()) return;
      const double* r = x.row(t);
      double* w = o.row(t);
      double gross = 0.0;
      for (std::size_t j = 0; j < m; ++j) gross += r[j] == r[j] ? std::abs(r[j]) : 0.0;
      if (!(gross > 0.0)) {
        std::copy_n(r, m, w);
        continue;
      }
      for (std::size_t j = 0; j < m; ++j) w[j] = r[j] / gross;
    }
  });
  return out;
}

}  // namespace korva::ops
