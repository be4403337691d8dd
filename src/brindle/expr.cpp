#include "brindle/expr.hpp"

#include "brindle/registry.hpp"

namespace korva::brindle {

namespace {

// The reader's view of the registry: each variant's tag and fields.
constexpr std::array<VariantSpec, kVariantCount> kVariants = [] {
  std::array<VariantSpec, kVariantCount> out{};
  for (std::size_t i = 0; i < kVariantCount; ++i)
    out[i] = {kOperators[i].tag, kOperators[i].fields};
  return out;
}();

}  // namespace

const std::array<VariantSpec, kVariantCount>& variants() {
  return kVariants;
}

std::optional<Op> op_from_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kVariantCount; ++i) {
    if (kVariants[i].tag == tag) return static_cast<Op>(i);
  }
  return std::nullopt;
}

}  // namespace korva::brindle
