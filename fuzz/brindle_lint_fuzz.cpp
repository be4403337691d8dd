// The linter on any bytes.
//   - It agrees with the parser about whether the source is valid, with the same error.
//   - Findings are sorted by position and lie inside the source; without a series list
//     only binding findings remain, the same ones.
//   - The banded edit distance behind its suggestions equals the full one, capped at the
//     band: the input's first line and the rest are the two texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/linter.hpp"
#include "brindle/parser.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korva::brindle;
  const std::string_view src(reinterpret_cast<const char*>(data), size);

  const std::size_t cut = std::min(src.find('\n'), src.size());
  const std::string_view a = src.substr(0, std::min<std::size_t>(cut, 64));
  const std::string_view b = src.substr(std::min(cut + 1, src.size()), 64);
  for (std::size_t limit : {0, 1, 2, 5}) {
    check(levenshtein_within(a, b, limit) == std::min(levenshtein(a, b), limit + 1));
  }

  const std::vector<std::string> series{"close", "open", "high", "low", "volume"};
  auto analysis = parse_analyzed(src);
  auto findings = lint(src, &series);
  auto bare = lint(src, nullptr);
  check(analysis.has_value() == findings.has_value());
  check(findings.has_value() == bare.has_value());
  if (!analysis) {
    check(findings.error() == analysis.error() && bare.error() == analysis.error());
    return 0;
  }
  const std::size_t lines = static_cast<std::size_t>(std::count(src.begin(), src.end(), '\n')) + 1;
  for (std::size_t i = 0; i < findings->size(); ++i) {
    const Lint& f = (*findings)[i];
    check(f.line >= 1 && f.line <= lines && f.col >= 1 && f.col <= src.size() + 1);
    check(!f.message.empty());
    if (i > 0) {
      const Lint& p = (*findings)[i - 1];
      check(p.line < f.line || (p.line == f.line && p.col <= f.col));
    }
  }
  // Without series names only the findings about bindings are left, in the same order.
  std::vector<Lint> bindings;
  for (const Lint& f : *findings) {
    const bool about_binding =
        std::any_of(analysis->unused_lets.begin(), analysis->unused_lets.end(),
                    [&](const NameRef& r) { return r.line == f.line && r.col == f.col; });
    if (about_binding) bindings.push_back(f);
  }
  check(*bare == bindings);
  check(bare->size() == analysis->unused_lets.size());
  return 0;
}
