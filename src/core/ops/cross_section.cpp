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
  Panel out = p.like(0.0);
  if (n == 0) return out;
  const std::size_t m = p.cols();
  const ConstView x = view(p.data);
  const MutView o = mut_view(out.data);
  for_row_blocks(p.rows(), [&](std::size_t r0, std::size_t r1) {
    std::vector<std::uint64_t> keys;    // of the row's values
    std::vector<std::uint32_t> column;  // their columns
    std::vector<std::uint64_t> work;
    keys.reserve(m);
    column.reserve(m);
    for (std::size_t t = r0; t < r1; ++t) {
      if (interrupted()) return;
      const double* row = x.row(t);
      double* orow = o.row(t);
      // Keys ordered so that the chosen cells have the largest ones.
      // Branch-free compaction: every cell is written, and the position moves on only for
      // a value (NaN gaps fall at random, where a branch would mispredict).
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
      if (n >= keys.size()) {
        for (std::uint32_t j : column) orow[j] = 1.0;
        continue;
      }
      // Every key above the cut, then cells at the cut in column order until n are taken:
      // exactly the first n cells of a stable sort by value.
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
