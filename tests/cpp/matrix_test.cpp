#include "core/matrix.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace korva {
namespace {

TEST(Matrix, CopiesShareCellsUntilOneIsWritten) {
  Matrix a(2, 3, std::vector<double>{1, 2, 3, 4, 5, 6});
  Matrix b = a;
  EXPECT_TRUE(b.shares_cells_with(a));
  EXPECT_FALSE(a.unique());
  // Reading through a const view never copies.
  EXPECT_EQ(std::as_const(b)(1, 2), 6.0);
  EXPECT_TRUE(b.shares_cells_with(a));

  b(0, 0) = 10.0;
  EXPECT_FALSE(b.shares_cells_with(a));
  EXPECT_TRUE(a.unique());
  EXPECT_TRUE(b.unique());
  EXPECT_EQ(a.to_vector(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(b.to_vector(), (std::vector<double>{10, 2, 3, 4, 5, 6}));

  // The sole owner writes in place.
  const double* before = std::as_const(a).data();
  a.row(1)[0] = -4.0;
  EXPECT_EQ(std::as_const(a).data(), before);
}

TEST(Matrix, RowRangesShareTheirParentsCells) {
  Matrix a(4, 2, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8});
  const Matrix middle = a.row_range(1, 3);
  EXPECT_EQ(middle.rows(), 2u);
  EXPECT_EQ(middle.to_vector(), (std::vector<double>{3, 4, 5, 6}));
  EXPECT_EQ(middle.data(), std::as_const(a).row(1));
  // Writing the parent leaves the range as it was, and the other way round.
  a(1, 0) = 30.0;
  EXPECT_EQ(middle(0, 0), 3.0);
  Matrix tail = a.row_range(3, 4);
  tail(0, 1) = 80.0;
  EXPECT_EQ(a(3, 1), 8.0);
  EXPECT_EQ(a.row_range(2, 2).size(), 0u);
}

TEST(Matrix, EqualityComparesShapeAndCells) {
  const Matrix a(2, 2, 1.0);
  EXPECT_EQ(a, Matrix(2, 2, std::vector<double>{1, 1, 1, 1}));
  EXPECT_NE(a, Matrix(1, 4, 1.0));
  EXPECT_NE(Matrix(1, 1, kNaN), Matrix(1, 1, kNaN));  // NaN equals nothing
  // Values beyond a short vector are NaN.
  const Matrix short_fill(1, 3, std::vector<double>{7});
  EXPECT_EQ(short_fill(0, 0), 7.0);
  EXPECT_TRUE(std::isnan(short_fill(0, 2)));
}

TEST(Storage, CountsLiveAndPeakBytes) {
  const StorageStats start = storage_stats();
  reset_storage_peak();
  {
    Matrix big(1000, 1000, 0.0);  // 8 MB: a huge-page block
    const Matrix shared = big;
    EXPECT_GE(storage_stats().live_bytes, start.live_bytes + 8'000'000);
  }
  const StorageStats after = storage_stats();
  EXPECT_EQ(after.live_bytes, start.live_bytes);
  EXPECT_GE(after.peak_bytes, start.live_bytes + 8'000'000);
  EXPECT_LT(after.peak_bytes, start.live_bytes + 8'000'000 + (std::size_t{4} << 20));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(Matrix(1, 3).data()) % 64, 0u);
}

TEST(Storage, FreedLargeBlocksAreReusedForTheSameSize) {
  release_kept_storage();
  const double* first = nullptr;
  {
    const Matrix a(1000, 1000, 1.0);
    first = a.data();
  }
  EXPECT_GE(storage_stats().kept_bytes, 8'000'000u);
  const Matrix same = Matrix::uninitialized(1000, 1000);
  EXPECT_EQ(same.data(), first);
  EXPECT_EQ(storage_stats().kept_bytes, 0u);
  // Another size does not take it; small blocks are never kept.
  {
    const Matrix small(10, 10, 0.0);
  }
  EXPECT_EQ(storage_stats().kept_bytes, 0u);
  release_kept_storage();
}

}  // namespace
}  // namespace korva
