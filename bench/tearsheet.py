"""Backtest.to_html on a 20-year daily backtest with over 10,000 trades, next to a baseline
measured in the same run: writing the same backtest's full report as JSON.

  tear sheet   bt.to_html(path) on a fresh Backtest (its pandas objects built on first use)
  JSON report  json.dump(bt.to_dict()) on a fresh Backtest, as `korva run --out` writes it

The market is korva's demo market; the strategy is a weekly short-term reversal that
holds the 20 worst losers of the last week, so that it trades often.

Run: python bench/tearsheet.py [years symbols]
"""

import gc
import json
import os
import sys
import tempfile
import time

import korva

STRATEGY = 'rebalance(normalize_row(is_largest(-pct_change(close, 5), 20)), freq="W")'
CONFIG = {"fee_ratio": 0.001, "benchmark_key": "index", "bootstrap_samples": 1000}


def best_of(n, fn):
    """The shortest of n runs of fn(), each on a fresh backtest, and fn's last result."""
    times, result = [], None
    for _ in range(n):
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def main():
    years = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    symbols = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    market = korva.demo.market(years=years, symbols=symbols)
    probe = market.backtest(STRATEGY, CONFIG)
    print(f"market: {len(market.dates):,} dates x {symbols:,} symbols; strategy: {STRATEGY}")
    print(f"backtest: {len(probe.trades):,} trades ({int(probe.metrics['num_trades']):,} closed), "
          f"bootstrap {CONFIG['bootstrap_samples']:,} samples")

    with tempfile.TemporaryDirectory() as folder:
        page = os.path.join(folder, "tearsheet.html")
        report = os.path.join(folder, "report.json")

        def tear_sheet():
            return market.backtest(STRATEGY, CONFIG).to_html(page)

        def json_report():
            bt = market.backtest(STRATEGY, CONFIG)
            with open(report, "w", encoding="utf-8") as f:
                json.dump(bt.to_dict(), f, allow_nan=False)

        # The backtest itself is in both timings; measured alone it is subtracted below.
        backtest_time, _ = best_of(5, lambda: market.backtest(STRATEGY, CONFIG))
        html_time, _ = best_of(5, tear_sheet)
        json_time, _ = best_of(5, json_report)
        html_size = os.path.getsize(page)
        json_size = os.path.getsize(report)

    print(f"{'':<12} {'seconds':>9} {'size':>10}")
    print(f"{'tear sheet':<12} {html_time - backtest_time:>9.3f} {html_size / 1e6:>8.2f} MB")
    print(f"{'JSON report':<12} {json_time - backtest_time:>9.3f} {json_size / 1e6:>8.2f} MB")
    print(f"(the backtest itself, {backtest_time:.3f} s, left out of both; the budget is 2 s and 2 MB)")


if __name__ == "__main__":
    main()
