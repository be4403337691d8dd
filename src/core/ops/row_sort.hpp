// Sorting the cells of one row by value, for the cross-sectional and group kernels.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

namespace korva::ops {

// A non-NaN value as an unsigned key with the same order: larger values get larger keys and
// equal values (0.0 and -0.0 included) equal keys. `descending` reverses the order.
inline std::uint64_t order_key(double v, bool descending) {
  if (v == 0.0) v = 0.0;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  const std::uint64_t key = bits >> 63 ? ~bits : bits | (std::uint64_t(1) << 63);
  return descending ? ~key : key;
}

// A cell of a row by the high half of its key; the low half is looked up by column when
// the high halves tie.
struct Item {
  std::uint32_t high;
  std::uint32_t column;
};

// The cells of one row in the order of a stable sort by value; one per thread, reused row
// after row.
struct RowSorter {
  std::vector<std::uint64_t> keys;  // by column
  std::vector<Item> items;
  std::vector<Item> scratch;

  explicit RowSorter(std::size_t m) : keys(m) {
    items.reserve(m);
    scratch.reserve(m);
  }

  // Stable least-significant-digit radix sort of `items` by their 32-bit high keys, Bits
  // bits per pass; a pass whose digit is the same for every item is skipped.
  template <unsigned Bits>
  void radix() {
    constexpr unsigned kPasses = (32 + Bits - 1) / Bits;
    constexpr std::size_t kBuckets = std::size_t(1) << Bits;
    std::array<std::array<std::uint32_t, kBuckets>, kPasses> counts{};
    for (const Item& it : items) {
      for (unsigned p = 0; p < kPasses; ++p) ++counts[p][(it.high >> (p * Bits)) & (kBuckets - 1)];
    }
    scratch.resize(items.size());
    for (unsigned p = 0; p < kPasses; ++p) {
      auto& c = counts[p];
      const unsigned shift = p * Bits;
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
  }

  // The non-NaN cells of `row` into `items` in the order of a stable sort by value: by
  // key, then by column (`keys` holds each column's key). A stable radix sort orders the
  // high halves of the keys; runs of equal high halves, which distinct prices rarely
  // share, are then put in order by their full keys, stably.
  void sort(const double* row, std::size_t m, bool descending) {
    // Branch-free compaction of the non-NaN cells (NaN gaps fall at random).
    items.resize(m);
    std::size_t count = 0;
    for (std::size_t j = 0; j < m; ++j) {
      const double v = row[j];
      keys[j] = order_key(v, descending);
      items[count] = {static_cast<std::uint32_t>(keys[j] >> 32), static_cast<std::uint32_t>(j)};
      count += v == v;
    }
    items.resize(count);
    // Short rows take narrower digits: fewer buckets to clear and sum per pass.
    if (items.size() < 1024) {
      radix<8>();
    } else {
      radix<11>();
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

}  // namespace korva::ops
