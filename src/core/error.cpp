/*
 * Implements EngineError's text accessors: message() yields an EvalError's text, and display()
 * renders whichever alternative the error holds as one line.
 */
#include "core/error.hpp"

namespace korva {

const std::string& EngineError::message() const {
  // Static, so the returned reference stays valid after the call when the error is not an
  // EvalError.
  static const std::string kEmpty;
  const auto* e = std::get_if<EvalError>(&v_);
  return e ? e->message : kEmpty;
}

std::string EngineError::display() const {
  if (const auto* s = std::get_if<ShapeMismatch>(&v_)) {
    return "shape mismatch: " + std::to_string(s->dates) + "x" + std::to_string(s->symbols) +
           " != data len " + std::to_string(s->elements);
  }
  if (const auto* e = std::get_if<EvalError>(&v_)) return "eval error: " + e->message;
  return "interrupted";
}

}  // namespace korva
