// Row-major matrix of doubles: one row per date, one column per symbol. Kernels loop over
// rows outside and columns inside so the inner loop runs over contiguous memory.
//
// Copies share their cells (copy on write): copying a matrix, or taking a range of its
// rows, costs no cell copy, and the first write access through a copy that is not the only
// owner of its cells gives it cells of its own. Reading goes through the const accessors
// and never copies; the non-const accessors (data, row, cells, operator()) are write
// access. So a series handed to an evaluation is read in place, and an operator can never
// change the cells of its inputs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "core/storage.hpp"

namespace korva {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class Matrix {
 public:
  Matrix() = default;
  Matrix(std::size_t rows, std::size_t cols, double fill = kNaN)
      : rows_(rows), cols_(cols), cells_(allocate_cells(rows * cols)) {
    fill_cells(cells_.get(), size(), fill);
  }
  // The first rows * cols values of `cells`, row by row; cells it lacks are NaN.
  Matrix(std::size_t rows, std::size_t cols, const std::vector<double>& cells)
      : rows_(rows), cols_(cols), cells_(allocate_cells(rows * cols)) {
    const std::size_t n = std::min(cells.size(), size());
    std::copy_n(cells.begin(), n, cells_.get());
    std::fill(cells_.get() + n, cells_.get() + size(), kNaN);
  }
  // A matrix whose cells are not initialised; the caller writes every one.
  static Matrix uninitialized(std::size_t rows, std::size_t cols) {
    Matrix m;
    m.rows_ = rows;
    m.cols_ = cols;
    m.cells_ = allocate_cells(rows * cols);
    return m;
  }

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t size() const { return rows_ * cols_; }
  bool empty() const { return size() == 0; }

  double operator()(std::size_t r, std::size_t c) const { return cells_.get()[r * cols_ + c]; }
  double& operator()(std::size_t r, std::size_t c) { return data()[r * cols_ + c]; }

  const double* data() const { return cells_.get(); }
  double* data() {
    if (cells_.use_count() > 1) detach();
    return cells_.get();
  }
  const double* row(std::size_t r) const { return data() + r * cols_; }
  double* row(std::size_t r) { return data() + r * cols_; }
  std::span<const double> row_span(std::size_t r) const { return {row(r), cols_}; }
  std::span<double> row_span(std::size_t r) { return {row(r), cols_}; }
  std::span<const double> cells() const { return {data(), size()}; }
  std::span<double> cells() { return {data(), size()}; }
  std::vector<double> to_vector() const { return {data(), data() + size()}; }

  void fill(double v) { fill_cells(data(), size(), v); }

  // Rows [begin, end) as a matrix that shares these cells.
  Matrix row_range(std::size_t begin, std::size_t end) const {
    Matrix m;
    m.rows_ = end - begin;
    m.cols_ = cols_;
    if (m.size() != 0) m.cells_ = std::shared_ptr<double>(cells_, cells_.get() + begin * cols_);
    return m;
  }

  // Whether no other matrix (or exported view) refers to these cells, so writing them in
  // place is unobservable elsewhere.
  bool unique() const { return cells_.use_count() <= 1; }
  bool shares_cells_with(const Matrix& other) const {
    return size() != 0 && cells_.get() == other.cells_.get();
  }
  // The cells with their owner, for handing them to another front end without a copy.
  const std::shared_ptr<double>& storage() const { return cells_; }

  // Equal shape and equal cells (NaN equals nothing, as with ==).
  friend bool operator==(const Matrix& a, const Matrix& b) {
    return a.rows_ == b.rows_ && a.cols_ == b.cols_ &&
           std::equal(a.data(), a.data() + a.size(), b.data());
  }

 private:
  // Gives this matrix cells of its own with the same values.
  void detach() {
    std::shared_ptr<double> own = allocate_cells(size());
    copy_cells(cells_.get(), size(), own.get());
    cells_ = std::move(own);
  }

  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::shared_ptr<double> cells_;
};

}  // namespace korva
