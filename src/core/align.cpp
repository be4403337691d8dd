/*
 * Builds the label-alignment rule declared in the header. index_of maps each target label to its
 * row or column in a source panel through a hash map. project_cells uses those maps to gather
 * cells into a new matrix, and project adds the target labels to it. aligned_labels computes the
 * dates and symbols two panels share, and align projects both panels onto them.
 */
#include "core/align.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace korva {

namespace {

// For each target label, the index of the last occurrence of that label in `source`, or
// -1 when `source` lacks it.
template <typename Label, typename Key>
std::vector<std::ptrdiff_t> index_of(const std::vector<Label>& source,
                                     const std::vector<Label>& target) {
  std::unordered_map<Key, std::ptrdiff_t> where;
  where.reserve(source.size());
  // Later writes overwrite earlier ones, so a repeated label maps to its last index; source dates
  // {5,7,5} give 5→2.
  for (std::size_t i = 0; i < source.size(); ++i) where[Key(source[i])] = std::ptrdiff_t(i);
  std::vector<std::ptrdiff_t> out(target.size(), -1);
  for (std::size_t i = 0; i < target.size(); ++i) {
    auto it = where.find(Key(target[i]));
    if (it != where.end()) out[i] = it->second;
  }
  return out;
}

}  // namespace

std::vector<std::ptrdiff_t> row_index(const Panel& p, const Dates& dates) {
  return index_of<std::int32_t, std::int32_t>(p.dates, dates);
}

std::vector<std::ptrdiff_t> column_index(const Panel& p, const Symbols& symbols) {
  // The string_view keys view the strings in p.symbols and symbols, which outlive the call, so no
  // strings are copied.
  return index_of<std::string, std::string_view>(p.symbols, symbols);
}

Matrix project_cells(const Panel& p, const Dates& dates, const Symbols& symbols) {
  const auto rows = index_of<std::int32_t, std::int32_t>(p.dates, dates);
  const auto cols = index_of<std::string, std::string_view>(p.symbols, symbols);
  const std::size_t m = symbols.size();
  // When the target symbols are exactly p's columns in order, rows are copied whole.
  bool same_columns = m == p.cols();
  // Column map {0,1,2} with m == 3 passes; {1,0,2}, or any -1, falls back to the per-cell gather.
  for (std::size_t j = 0; same_columns && j < m; ++j) same_columns = cols[j] == std::ptrdiff_t(j);

  // Every cell is written exactly once: from p, or NaN where p lacks the date or symbol.
  Matrix out = Matrix::uninitialized(dates.size(), m);
  for (std::size_t i = 0; i < dates.size(); ++i) {
    double* dst = out.row(i);
    if (rows[i] < 0) {
      std::fill(dst, dst + m, kNaN);
      continue;
    }
    const double* src = p.data.row(std::size_t(rows[i]));
    if (same_columns) {
      std::copy(src, src + m, dst);
      continue;
    }
    // A symbol that p lacks has cols[j] == -1, which becomes NaN instead of an out-of-range read.
    for (std::size_t j = 0; j < m; ++j) dst[j] = cols[j] >= 0 ? src[cols[j]] : kNaN;
  }
  return out;
}

Panel project(const Panel& p, const Dates& dates, const Symbols& symbols) {
  return Panel{dates, symbols, project_cells(p, dates, symbols)};
}

std::pair<Dates, Symbols> aligned_labels(const Panel& a, const Panel& b) {
  Dates dates;
  dates.reserve(a.dates.size() + b.dates.size());
  dates.insert(dates.end(), a.dates.begin(), a.dates.end());
  dates.insert(dates.end(), b.dates.begin(), b.dates.end());
  // Sorting and then removing repeats gives the ascending union; dates {3,1} and {1,2} become
  // {1,2,3}.
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());

  const std::unordered_set<std::string_view> in_b(b.symbols.begin(), b.symbols.end());
  Symbols symbols;
  // A symbol repeated in a is kept once for each occurrence, because only membership in b is
  // tested.
  for (const auto& s : a.symbols) {
    if (in_b.contains(s)) symbols.push_back(s);
  }
  return {std::move(dates), std::move(symbols)};
}

std::pair<Panel, Panel> align(const Panel& a, const Panel& b) {
  // Both panels are projected onto the same labels, so the two result matrices have the same
  // shape.
  auto [dates, symbols] = aligned_labels(a, b);
  return {project(a, dates, symbols), project(b, dates, symbols)};
}

}  // namespace korva
