// Sorting the cells of one row by value, for the cross-sectional and group kernels.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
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

// The position of a row's values in the row's finite range, on kBits bits: subtracting,
// scaling and truncating are each monotone, so a smaller value never gets a larger
// position and equal values (0.0 and -0.0 included) get equal ones. Not `usable` for a
// row without two distinct values or with an infinity, whose range has no width to cut.
struct RowScale {
  static constexpr unsigned kBits = 20;
  static constexpr double kTop = double((std::uint32_t(1) << kBits) - 1);

  double lo = 0.0;
  double scale = 0.0;
  bool usable = false;

  static RowScale of(const double* row, std::size_t m) {
    // The row's extremes, NaN left out (four independent chains).
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double lo4[4] = {kInf, kInf, kInf, kInf};
    double hi4[4] = {-kInf, -kInf, -kInf, -kInf};
    std::size_t j = 0;
    for (; j + 4 <= m; j += 4) {
      for (std::size_t k = 0; k < 4; ++k) {
        const double v = row[j + k];
        lo4[k] = v < lo4[k] ? v : lo4[k];
        hi4[k] = v > hi4[k] ? v : hi4[k];
      }
    }
    for (; j < m; ++j) {
      lo4[0] = row[j] < lo4[0] ? row[j] : lo4[0];
      hi4[0] = row[j] > hi4[0] ? row[j] : hi4[0];
    }
    RowScale s;
    s.lo = std::min(std::min(lo4[0], lo4[1]), std::min(lo4[2], lo4[3]));
    const double hi = std::max(std::max(hi4[0], hi4[1]), std::max(hi4[2], hi4[3]));
    const double range = hi - s.lo;
    s.scale = kTop / range;
    s.usable = range > 0.0 && range < kInf && s.scale < kInf;
    return s;
  }

  // The position of v (not NaN; 0 for NaN); `descending` counts from the top.
  std::uint32_t position(double v, bool descending) const {
    const double at = v == v ? std::min((v - lo) * scale, kTop) : 0.0;
    const auto up = static_cast<std::uint32_t>(at);
    return descending ? static_cast<std::uint32_t>(kTop) - up : up;
  }
};

// A cell of a row by a short key of its value that never reverses the order of two
// values; cells whose short keys tie are put in order by their values.
struct Item {
  std::uint32_t high;
  std::uint32_t column;
};

// The cells of one row in the order of a stable sort by value; one per thread, reused row
// after row. Equal values (0.0 and -0.0 included) have equal short keys, so the runs of
// equal values of a sorted row are found by comparing short keys first.
struct RowSorter {
  std::vector<Item> items;
  std::vector<Item> scratch;

  explicit RowSorter(std::size_t m) {
    items.reserve(m);
    scratch.reserve(m);
  }

  // Digit counts of a least-significant-digit radix sort of KeyBits-bit keys, Bits bits
  // per digit.
  template <unsigned Bits, unsigned KeyBits>
  using Counts =
      std::array<std::array<std::uint32_t, std::size_t(1) << Bits>, (KeyBits + Bits - 1) / Bits>;

  template <unsigned Bits, unsigned KeyBits>
  static void count(Counts<Bits, KeyBits>& counts, std::uint32_t key, std::uint32_t weight) {
    constexpr std::uint32_t kMask = (std::uint32_t(1) << Bits) - 1;
    for (unsigned p = 0; p < counts.size(); ++p) counts[p][(key >> (p * Bits)) & kMask] += weight;
  }

  // Stable least-significant-digit radix sort of `items` by the low KeyBits bits of their
  // short keys, given the counts of their digits; a pass whose digit is the same for
  // every item is skipped.
  template <unsigned Bits, unsigned KeyBits>
  void radix(Counts<Bits, KeyBits>& counts) {
    constexpr std::uint32_t kMask = (std::uint32_t(1) << Bits) - 1;
    scratch.resize(items.size());
    for (unsigned p = 0; p < counts.size(); ++p) {
      auto& c = counts[p];
      const unsigned shift = p * Bits;
      if (items.empty() || c[(items[0].high >> shift) & kMask] == items.size()) continue;
      std::uint32_t sum = 0;
      for (auto& n : c) {
        const std::uint32_t here = n;
        n = sum;
        sum += here;
      }
      for (const Item& it : items) scratch[c[(it.high >> shift) & kMask]++] = it;
      items.swap(scratch);
    }
  }

  template <unsigned Bits, unsigned KeyBits>
  void radix() {
    Counts<Bits, KeyBits> counts{};
    for (const Item& it : items) count<Bits, KeyBits>(counts, it.high, 1);
    radix<Bits, KeyBits>(counts);
  }

  // The non-NaN cells of `row` into `items` in the order of a stable sort by value
  // (descending: largest first), ties in column order. A stable radix sort orders the
  // cells by their short keys: where the row's finite range allows, the value's position
  // in that range (two passes), else the high half of its order key (three).
  // Runs of equal short keys, which distinct values rarely share, are then put in order
  // by value, stably.
  void sort(const double* row, std::size_t m, bool descending) {
    // Branch-free compaction of the non-NaN cells (NaN gaps fall at random) with their
    // short keys.
    const RowScale scale = RowScale::of(row, m);
    items.resize(m);
    std::size_t n = 0;
    if (scale.usable) {
      constexpr unsigned kDigit = RowScale::kBits / 2;
      Counts<kDigit, RowScale::kBits> counts{};
      for (std::size_t j = 0; j < m; ++j) {
        const double v = row[j];
        const bool present = v == v;
        const std::uint32_t key = scale.position(v, descending);
        items[n] = {key, static_cast<std::uint32_t>(j)};
        count<kDigit, RowScale::kBits>(counts, key, present);
        n += present;
      }
      items.resize(n);
      radix<kDigit, RowScale::kBits>(counts);
    } else {
      for (std::size_t j = 0; j < m; ++j) {
        const double v = row[j];
        items[n] = {static_cast<std::uint32_t>(order_key(v, descending) >> 32),
                    static_cast<std::uint32_t>(j)};
        n += v == v;
      }
      items.resize(n);
      if (n < 1024) {
        radix<8, 32>();  // short rows: fewer buckets to clear and sum per pass
      } else {
        radix<11, 32>();
      }
    }
    const std::size_t count = n;

    // Runs of equal short keys: ordered by value, stable by column.
    auto before = [&](const Item& a, const Item& b) {
      return descending ? row[a.column] > row[b.column] : row[a.column] < row[b.column];
    };
    for (std::size_t i = 0; i < count;) {
      std::size_t e = i + 1;
      while (e < count && items[e].high == items[i].high) ++e;
      if (e - i > 16) {
        // Often all equal (a row of a few distinct values), and then already in order.
        const double v = row[items[i].column];
        std::size_t same = i + 1;
        while (same < e && row[items[same].column] == v) ++same;
        if (same < e)
          std::stable_sort(items.begin() + static_cast<std::ptrdiff_t>(i),
                           items.begin() + static_cast<std::ptrdiff_t>(e), before);
      } else {
        for (std::size_t a = i + 1; a < e; ++a) {
          const Item moving = items[a];
          std::size_t b = a;
          while (b > i && before(moving, items[b - 1])) {
            items[b] = items[b - 1];
            --b;
          }
          items[b] = moving;
        }
      }
      i = e;
    }
  }

  // The end of the run of values equal to items[i]'s in the sorted `row`.
  std::size_t run_end(const double* row, std::size_t i) const {
    const Item first = items[i];
    const double v = row[first.column];
    std::size_t j = i + 1;
    while (j < items.size() && items[j].high == first.high && row[items[j].column] == v) ++j;
    return j;
  }
};

}  // namespace korva::ops
