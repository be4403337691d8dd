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
// each pass counts the candidates' next 11 bits and keeps the bucket holding the n-th.
std::uint64_t nth_largest(std::vector<std::uint64_t>& keys, std::size_t n) {
  constexpr unsigned kBits = 11;
  constexpr std::size_t kBuckets = std::size_t(1) << kBits;
  std::array<std::uint32_t, kBuckets> count;
  std::uint64_t prefix = 0;  // the digits fixed so far, in their places
  std::size_t candidates = keys.size();
  for (int shift = 64 - static_cast<int>(kBits); shift > -static_cast<int>(kBits);
       shift -= static_cast<int>(kBits)) {
    const unsigned sh = shift < 0 ? 0 : static_cast<unsigned>(shift);
    const unsigned width = shift < 0 ? kBits + static_cast<unsigned>(shift) : kBits;
    const std::uint64_t mask = (std::uint64_t(1) << width) - 1;
    count.fill(0);
    for (std::size_t i = 0; i < candidates; ++i) ++count[(keys[i] >> sh) & mask];
    std::size_t above = 0;
    std::size_t bucket = mask + 1;
    while (bucket-- > 0) {
      if (above + count[bucket] >= n) break;
      above += count[bucket];
    }
    n -= above;
    prefix |= std::uint64_t(bucket) << sh;
    // Keep the candidates in the chosen bucket.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < candidates; ++i) {
      if (((keys[i] >> sh) & mask) == bucket) keys[kept++] = keys[i];
    }
    candidates = kept;
    // A single candidate is the answer; otherwise every digit gets fixed in turn.
    if (candidates == 1) return keys[0];
  }
  return prefix;
}

}  // namespace

Panel rank_cs(const Panel& p, bool pct, bool ascending) {
  Panel out = p.like();
  const std::size_t m = p.cols();
  const ConstView x = view(p.data);
  const MutView o = mut_view(out.data);
  for_row_blocks(p.rows(), [&](std::size_t r0, std::size_t r1) {
    RowSorter sorter(m);
    for (std::size_t t = r0; t < r1; ++t) {
      if (interrupted()) return;
      sorter.sort(x.row(t), m, !ascending);
      const auto& items = sorter.items;
      const double divisor = pct ? static_cast<double>(items.size()) : 1.0;
      double* orow = o.row(t);
      for (std::size_t i = 0; i < items.size();) {
        const std::uint64_t key = sorter.keys[items[i].column];
        std::size_t j = i + 1;
        while (j < items.size() && sorter.keys[items[j].column] == key) ++j;
        // The mean of the 1-based positions i + 1 to j.
        const double rank = static_cast<double>((i + 1) + j) / 2.0 / divisor;
        for (std::size_t g = i; g < j; ++g) orow[items[g].column] = rank;
        i = j;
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
    std::vector<std::uint64_t> keys(m);  // by column; 0 for NaN (below every value's key)
    std::vector<std::uint64_t> work;
    work.reserve(m);
    for (std::size_t t = r0; t < r1; ++t) {
      if (interrupted()) return;
      const double* row = x.row(t);
      double* orow = o.row(t);
      // Keys ordered so that the chosen cells have the largest ones; a value's key is
      // never 0, which marks NaN.
      work.clear();
      for (std::size_t j = 0; j < m; ++j) {
        const double v = row[j];
        keys[j] = v == v ? order_key(v, !largest) : 0;
        if (keys[j] != 0) work.push_back(keys[j]);
      }
      if (n >= work.size()) {
        for (std::size_t j = 0; j < m; ++j) orow[j] = keys[j] != 0 ? 1.0 : 0.0;
        continue;
      }
      // Every key above the cut, then cells at the cut in column order until n are taken:
      // exactly the first n cells of a stable sort by value.
      const std::uint64_t cut = nth_largest(work, n);
      std::size_t above = 0;
      for (std::size_t j = 0; j < m; ++j) above += keys[j] > cut;
      std::size_t at_cut = n - above;
      for (std::size_t j = 0; j < m; ++j) {
        const bool take = keys[j] > cut || (keys[j] == cut && at_cut > 0);
        if (keys[j] == cut && at_cut > 0) --at_cut;
        orow[j] = take ? 1.0 : 0.0;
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
