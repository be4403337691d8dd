// The evaluator on random small trees over small panels holding NaN, infinities, zeros
// and extreme values, on one grid or two.
//
// The input bytes are choices: the panels' shape, dates and cells, the industry map, then
// a tree of at most kMaxNodes nodes drawn from every variant, with fields of every kind,
// and sub-trees repeated so that results are shared. The tree is evaluated three ways:
//   - by the evaluator, with its sharing of repeated sub-trees, its one-pass element-wise
//     chains and its thinning below calendar rebalances;
//   - twice more over one SharedResults, as a parameter sweep does, the second time
//     reading what the first left;
//   - by a plain walk: each operator node alone, over its operands' results given as
//     series, in the order the evaluator reads them.
// Any error is fine, but the evaluator's three runs fail with the same error or give the
// same bits (NaN is compared as NaN), and the plain walk fails too or gives those bits.
// (Which error comes first may differ from the plain walk: an operator checks its own
// fields before it evaluates its operands.)
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/expr.hpp"
#include "core/eval.hpp"
#include "core/panel.hpp"
#include "core/shared_results.hpp"
#include "fuzz_input.hpp"
#include "json/value.hpp"

namespace {

using korva::EvalContext;
using korva::Panel;
using korva::Result;
using korva::brindle::FieldKind;
using korva::brindle::Presence;
using korva::fuzz::Choices;
namespace json = korva::json;
namespace brindle = korva::brindle;

constexpr std::size_t kMaxNodes = 24;
constexpr std::size_t kMaxDepth = 6;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double cell(Choices& in) {
  static constexpr double kPalette[] = {kNaN, kInf,  -kInf,  0.0,   -0.0, 1.0,  -1.0, 0.5,
                                        2.0,  100.0, 1e-300, 1e300, 3.25, -7.0, 1e-5, 42.0};
  const std::uint8_t b = in.byte();
  if (b < 128) return kPalette[b % std::size(kPalette)];
  return (b - 192) / 8.0;
}

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Dates from late 2019 on, 1 to 40 days apart, so that rows cross weeks, months, quarters
// and years. Now and then one date is not a calendar date, or repeats, or goes back.
korva::Dates make_dates(Choices& in, std::size_t rows) {
  korva::Dates dates;
  int y = 2019, m = 12, d = 20;
  for (std::size_t i = 0; i < rows; ++i) {
    d += 1 + static_cast<int>(in.below(40));
    while (d > days_in_month(y, m)) {
      d -= days_in_month(y, m);
      if (++m > 12) m = 1, ++y;
    }
    dates.push_back(y * 10000 + m * 100 + d);
  }
  if (rows > 0) {
    switch (in.below(16)) {
      case 0:
        dates[in.below(rows)] = 20210230;
        break;
      case 1:
        if (rows > 1) dates[rows - 1] = dates[rows - 2];
        break;
      case 2:
        if (rows > 1) std::swap(dates[0], dates[1]);
        break;
      default:
        break;
    }
  }
  return dates;
}

Panel make_panel(Choices& in, const korva::Dates& dates, const korva::Symbols& symbols) {
  Panel p{dates, symbols, korva::Matrix(dates.size(), symbols.size())};
  for (std::size_t i = 0; i < dates.size(); ++i) {
    for (std::size_t j = 0; j < symbols.size(); ++j) p.data(i, j) = cell(in);
  }
  return p;
}

EvalContext make_context(Choices& in) {
  EvalContext ctx;
  const std::size_t rows = in.below(33);
  const std::size_t cols = in.below(6);
  const korva::Dates dates = make_dates(in, rows);
  korva::Symbols symbols;
  for (std::size_t j = 0; j < cols; ++j)
    symbols.push_back(std::string(1, static_cast<char>('A' + j)));
  for (const char* name : {"close", "high", "low", "open", "volume"}) {
    ctx.panels.emplace(name, make_panel(in, dates, symbols));
  }
  // A second grid: later dates, the symbols reversed and one more.
  const std::size_t skip = rows == 0 ? 0 : in.below(rows);
  korva::Dates later(dates.begin() + static_cast<std::ptrdiff_t>(skip), dates.end());
  korva::Symbols others(symbols.rbegin(), symbols.rend());
  others.push_back("Z");
  ctx.panels.emplace("other", make_panel(in, later, others));
  const std::size_t mapped = in.below(4);
  for (std::size_t j = 0; j < symbols.size() && mapped > 0; ++j) {
    if (in.below(4) != 0) ctx.industry.emplace(symbols[j], j % mapped == 0 ? "bank" : "tech");
  }
  ctx.industry_required = in.below(8) == 0;
  return ctx;
}

// ---------------------------------------------------------------------------------------
// Trees

// The infix arithmetic and comparisons read a constant operand as a number; every other
// operator evaluates it, which fails.
bool takes_constants(std::string_view op) {
  for (std::string_view o : {"Gt", "Lt", "Ge", "Le", "Add", "Sub", "Mul", "Div"}) {
    if (op == o) return true;
  }
  return false;
}

class TreeMaker {
 public:
  explicit TreeMaker(Choices& in) : in_(in) {}

  // A node under a parent that reads constants as numbers (`constants`) or not.
  json::Value node(std::size_t depth, bool constants = false) {
    ++nodes_;
    // Repeat an earlier sub-tree now and then, so that the evaluator shares its result.
    if (!made_.empty() && in_.below(6) == 0) return made_[in_.below(made_.size())];
    if (depth >= kMaxDepth || nodes_ >= kMaxNodes || in_.below(4) == 0) {
      // Elsewhere a constant is an error: rarely.
      return in_.below(constants ? 3 : 24) == 0 ? constant() : series();
    }
    const auto op = static_cast<brindle::Op>(in_.below(brindle::kVariantCount));
    const bool numeric = takes_constants(brindle::tag_name(op));
    const brindle::VariantSpec& spec = brindle::variant(op);
    json::Object obj;
    obj.insert("op", json::Value(std::string(spec.tag)));
    for (const brindle::FieldSpec& f : spec.fields) {
      if (f.presence != Presence::Required && in_.flip()) continue;
      obj.insert(std::string(f.name), field(f, depth, numeric));
    }
    json::Value v(std::move(obj));
    made_.push_back(v);
    return v;
  }

 private:
  json::Value series() {
    static constexpr const char* kNames[] = {"close",  "high",  "low",   "open",
                                             "volume", "other", "close", "missing"};
    json::Object obj;
    obj.insert("op", json::Value("Data"));
    obj.insert("name", json::Value(kNames[in_.below(std::size(kNames))]));
    return json::Value(std::move(obj));
  }

  json::Value constant() {
    json::Object obj;
    obj.insert("op", json::Value("Const"));
    obj.insert("value", number());
    return json::Value(std::move(obj));
  }

  json::Value number() {
    static constexpr double kNumbers[] = {0.0, 1.0, -1.0, 0.05, 0.5, 2.0, 1e300, -1e-300, 3.0, 0.1};
    return json::Value(kNumbers[in_.below(std::size(kNumbers))]);
  }

  json::Value field(const brindle::FieldSpec& f, std::size_t depth, bool numeric) {
    switch (f.kind) {
      case FieldKind::Subtree:
        return node(depth + 1, numeric);
      case FieldKind::SubtreeList: {
        json::Array list;
        const std::size_t n = in_.below(4);
        for (std::size_t k = 0; k < n; ++k) list.push_back(node(depth + 1));
        return json::Value(std::move(list));
      }
      case FieldKind::Count: {
        static constexpr std::uint64_t kCounts[] = {0, 1, 2, 3, 5, 10, 40, 1u << 20};
        return json::Value(kCounts[in_.below(std::size(kCounts))]);
      }
      case FieldKind::Number:
        return number();
      case FieldKind::Flag:
        return json::Value(in_.flip());
      case FieldKind::Text: {
        if (f.name == "freq") {
          static constexpr const char* kFreqs[] = {"ME", "W", "QE", "YE", "D", "M", ""};
          return json::Value(kFreqs[in_.below(std::size(kFreqs))]);
        }
        static constexpr const char* kAggs[] = {"mean", "std",   "max",   "min",
                                                "sum",  "count", "median"};
        return json::Value(kAggs[in_.below(std::size(kAggs))]);
      }
      case FieldKind::TextList: {
        static constexpr const char* kGroups[] = {"bank", "tech", "\xe5\x85\xb6\xe4\xbb\x96", "x"};
        json::Array list;
        for (const char* g : kGroups) {
          if (in_.flip()) list.push_back(json::Value(g));
        }
        return json::Value(std::move(list));
      }
    }
    return json::Value();
  }

  Choices& in_;
  std::size_t nodes_ = 0;
  std::vector<json::Value> made_;
};

// ---------------------------------------------------------------------------------------
// The plain walk

std::string_view op_of(const json::Value& v) {
  return v.as_object().find("op")->as_string();
}

bool is_leaf(const json::Value& v) {
  return op_of(v) == "Data" || op_of(v) == "Const";
}

Result<Panel> eval_json(const json::Value& tree, const EvalContext& ctx) {
  auto expr = brindle::read_expr(json::write(tree));
  check(expr.has_value());  // every generated tree reads
  return korva::eval(*expr, ctx);
}

// Evaluates `tree` one operator at a time: its operands first, in field order, each
// operator's result handed to the operator as a series of its own.
Result<Panel> plain(const json::Value& tree, const EvalContext& ctx) {
  if (is_leaf(tree)) return eval_json(tree, ctx);
  EvalContext local = ctx;
  json::Object node;
  std::size_t next = 0;
  const bool constants = takes_constants(op_of(tree));
  auto operand = [&](const json::Value& sub) -> Result<json::Value> {
    if (op_of(sub) == "Const" && constants) return sub;
    if (is_leaf(sub)) {
      KORVA_TRY(Panel ignored, eval_json(sub, ctx));  // an unknown series fails here
      (void)ignored;
      return sub;
    }
    KORVA_TRY(Panel result, plain(sub, ctx));
    const std::string name = "\x01operand" + std::to_string(next++);
    local.panels.insert_or_assign(name, std::move(result));
    json::Object data;
    data.insert("op", json::Value("Data"));
    data.insert("name", json::Value(name));
    return json::Value(std::move(data));
  };
  const auto op = brindle::op_from_tag(op_of(tree));
  check(op.has_value());
  for (const brindle::FieldSpec& f : brindle::variant(*op).fields) {
    const json::Value* v = tree.as_object().find(f.name);
    if (v == nullptr) continue;
    if (f.kind == FieldKind::Subtree) {
      KORVA_TRY(json::Value sub, operand(*v));
      node.insert(std::string(f.name), std::move(sub));
    } else if (f.kind == FieldKind::SubtreeList) {
      json::Array list;
      for (const json::Value& e : v->as_array()) {
        KORVA_TRY(json::Value sub, operand(e));
        list.push_back(std::move(sub));
      }
      node.insert(std::string(f.name), json::Value(std::move(list)));
    } else {
      node.insert(std::string(f.name), *v);
    }
  }
  node.insert("op", *tree.as_object().find("op"));
  return eval_json(json::Value(std::move(node)), local);
}

// Equal errors (unless `any_error`) or equal panels.
bool same(const Result<Panel>& a, const Result<Panel>& b, bool any_error = false) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return any_error || a.error() == b.error();
  if (a->dates != b->dates || a->symbols != b->symbols) return false;
  if (a->data.rows() != b->data.rows() || a->data.cols() != b->data.cols()) return false;
  for (std::size_t i = 0; i < a->rows(); ++i) {
    for (std::size_t j = 0; j < a->cols(); ++j) {
      const double x = a->data(i, j), y = b->data(i, j);
      if (std::isnan(x) && std::isnan(y)) continue;
      if (std::bit_cast<std::uint64_t>(x) != std::bit_cast<std::uint64_t>(y)) return false;
    }
  }
  return true;
}

// With KORVA_FUZZ_VERBOSE set, each input's tree and outcomes are printed (to study a
// finding).
void show(const char* what, const Result<Panel>& r) {
  if (std::getenv("KORVA_FUZZ_VERBOSE") == nullptr) return;
  std::string text = std::string(what) + ": ";
  if (!r) {
    text += r.error().display();
  } else {
    text += std::to_string(r->rows()) + "x" + std::to_string(r->cols()) + " [";
    for (std::size_t i = 0; i < r->rows(); ++i) {
      for (std::size_t j = 0; j < r->cols(); ++j) text += std::to_string(r->data(i, j)) + " ";
      text += "; ";
    }
    text += "]";
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Choices in(data, size);
  const EvalContext ctx = make_context(in);
  TreeMaker maker(in);
  const json::Value tree = maker.node(0);

  auto expr = brindle::read_expr(json::write(tree));
  check(expr.has_value());
  const Result<Panel> got = korva::eval(*expr, ctx);

  korva::SharedResults shared(std::size_t{1} << 20);
  korva::Evaluator first(*expr, ctx, &shared);
  korva::Evaluator second(*expr, ctx, &shared);
  const std::vector<std::uint32_t> ids = first.shared_ids();
  shared.declare(ids);
  shared.declare(second.shared_ids());
  const Result<Panel> computed = first.eval(*expr);
  shared.finish(ids);
  const Result<Panel> taken = second.eval(*expr);
  shared.finish(second.shared_ids());

  const Result<Panel> want = plain(tree, ctx);
  if (std::getenv("KORVA_FUZZ_VERBOSE") != nullptr) {
    std::fprintf(stderr, "tree: %s\n", json::write(tree).c_str());
  }
  show("evaluator", got);
  show("shared, computing", computed);
  show("shared, taking", taken);
  show("plain walk", want);
  check(same(got, want, /*any_error=*/true));
  check(same(computed, got));
  check(same(taken, got));
  return 0;
}
