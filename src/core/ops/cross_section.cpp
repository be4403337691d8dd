#include "core/ops/cross_section.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/interrupt.hpp"
#include "core/ops/window.hpp"

namespace korva::ops {

namespace {

// A non-NaN value as an unsigned key with the same order: larger values get larger keys and
// equal values (0.0 and -0.0 included) equal keys. `descending` reverses the order.
std::uint64_t order_key(double v, bool descending) {
  if (v == 0.0) v = 0.0;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  const std::uint64_t key = bits >> 63 ? ~bits : bits | (std::uint64_t(1) << 63);
  return descending ? ~key : key;
}

// A cell of a row by the top 22 bits of its key (sign, exponent and 10 bits of mantissa:
// values a thousandth apart differ there); the rest is looked up by column when those tie.
struct Item {
  std::uint32_t high;
  std::uint32_t column;
};

// Scratch of one thread for the rows it ranks.
struct RowSorter {
  std::vector<std::uint64_t> keys;  // by column
  std::vector<Item> items;
  std::vector<Item> scratch;

  explicit RowSorter(std::size_t m) : keys(m) {
    items.reserve(m);
    scratch.reserve(m);
  }

  // The non-NaN cells of `row` in the order of a stable sort by value: by key, then by
  // column. A stable radix sort orders the top 22 bits of the keys in two passes of 11
  // bits (skipping a pass whose digit is the same everywhere); the short runs that share
  // those bits are then put in order by their full keys, stably.
  void sort(const double* row, std::size_t m, bool descending) {
    items.clear();
    for (std::size_t j = 0; j < m; ++j) {
      if (row[j] != row[j]) continue;
      keys[j] = order_key(row[j], descending);
      items.push_back({static_cast<std::uint32_t>(keys[j] >> 32), static_cast<std::uint32_t>(j)});
    }
    constexpr unsigned kBits = 11;
    constexpr unsigned kPasses = 3;
    constexpr std::size_t kBuckets = std::size_t(1) << kBits;
    std::array<std::array<std::uint32_t, kBuckets>, kPasses> counts{};
    for (const Item& it : items) {
      for (unsigned p = 0; p < kPasses; ++p) ++counts[p][(it.high >> (p * kBits)) & (kBuckets - 1)];
    }
    scratch.resize(items.size());
    for (unsigned p = 0; p < kPasses; ++p) {
      auto& c = counts[p];
      const unsigned shift = p * kBits;
      if (items.empty() || c[(items[0].high >> shift) & (kBuckets - 1)] == items.size()) continue;
      std::uint32_t sum = 0;
      for (auto& n : c) {
        const std::uint32_t here = n;
        n = sum;
        sum += here;
      }
      for (const Item& it : items) scratch[c[(it.high >> shift) & (kBuckets - 1)]++] = it;
      items.swap(scratch);
    }
    // Runs of equal top bits: ordered by the full key, stable by column.
    for (std::size_t i = 0; i < items.size();) {
      std::size_t e = i + 1;
      while (e < items.size() && items[e].high == items[i].high) ++e;
      if (e - i > 16) {
        std::stable_sort(
            items.begin() + static_cast<std::ptrdiff_t>(i),
            items.begin() + static_cast<std::ptrdiff_t>(e),
            [&](const Item& a, const Item& b) { return keys[a.column] < keys[b.column]; });
        i = e;
        continue;
      }
      for (std::size_t a = i + 1; a < e; ++a) {
        const Item moving = items[a];
        const std::uint64_t key = keys[moving.column];
        std::size_t b = a;
        while (b > i && keys[items[b - 1].column] > key) {
          items[b] = items[b - 1];
          --b;
        }
        items[b] = moving;
      }
      i = e;
    }
  }
};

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
