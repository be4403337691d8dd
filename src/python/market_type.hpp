// The engine side of korva.Market and korva.Backtest.
//
// `_MarketData` holds a Market (panels converted and checked once) that every call on it
// reads in place, several threads at a time; `_BacktestData` holds the outcome of one
// backtest. The package's Python classes wrap them and build the pandas objects; these
// types convert labels and hand the engine's arrays over as Buffers, dates as int64 days
// since 1970-01-01.
#pragma once

#include <memory>

#include "core/market.hpp"
#include "core/strategy.hpp"
#include "python/ref.hpp"

namespace korva::py {

// Adds _MarketData and _BacktestData to the module.
bool init_market_types(PyObject* module);

// The Market of a _MarketData object; null with TypeError for any other object.
std::shared_ptr<const Market> market_from(PyObject* obj);

// A new _BacktestData holding `outcome`; null with an exception set on failure.
PyObject* backtest_object(BacktestOutcome outcome);

}  // namespace korva::py
