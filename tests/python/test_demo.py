"""korva.demo.market: a synthetic market that behaves like a real one, the same for one seed."""

import time

import numpy as np
import pandas as pd
import pytest

import korva

SERIES = ("open", "high", "low", "close", "volume", "index")
BUILD_SECONDS = {}


@pytest.fixture(scope="module")
def full():
    """The default market, ten years of 500 stocks."""
    started = time.perf_counter()
    market = korva.demo.market()
    BUILD_SECONDS["default"] = time.perf_counter() - started
    return market


@pytest.fixture(scope="module")
def small():
    return korva.demo.market(years=2, symbols=40, seed=7)


def cells(market, name):
    return market[name].to_numpy()


class TestShape:
    def test_default_size(self, full, record_property):
        record_property("build_seconds", BUILD_SECONDS["default"])  # shown with --junitxml; not a limit
        assert full.names == list(SERIES)
        assert full["close"].shape == (2520, 500)
        assert full["index"].shape == (2520, 1)
        assert list(full["index"].columns) == ["INDEX"]

    @pytest.mark.parametrize("years,symbols", [(1, 1), (2, 37), (3, 10)])
    def test_dates_are_business_days_and_symbols_are_unique(self, years, symbols):
        market = korva.demo.market(years=years, symbols=symbols, seed=1)
        dates = market.dates
        assert len(dates) == 252 * years
        assert dates[0] == pd.Timestamp("2015-01-01")
        assert (dates.day_of_week < 5).all()
        # Consecutive business days: every gap is one day, or three over a weekend.
        gaps = np.diff(dates.values).astype("timedelta64[D]").astype(int)
        assert set(gaps) <= {1, 3}
        for name in SERIES[:-1]:
            columns = list(market[name].columns)
            assert len(columns) == symbols and len(set(columns)) == symbols
            assert market[name].index.equals(dates)

    def test_every_price_series_has_the_same_missing_cells(self, full):
        missing = np.isnan(cells(full, "close"))
        for name in ("open", "high", "low", "volume"):
            assert np.array_equal(np.isnan(cells(full, name)), missing), name
        assert not np.isnan(cells(full, "index")).any()


class TestDeterminism:
    def test_same_seed_gives_a_bit_identical_market(self, small):
        again = korva.demo.market(years=2, symbols=40, seed=7)
        assert again.names == small.names
        assert dict(again.industry) == dict(small.industry)
        for name in SERIES:
            a, b = cells(small, name), cells(again, name)
            assert a.tobytes() == b.tobytes(), name
            assert list(small[name].columns) == list(again[name].columns)

    def test_another_seed_gives_another_market(self, small):
        other = korva.demo.market(years=2, symbols=40, seed=8)
        a, b = cells(small, "close"), cells(other, "close")
        both = ~np.isnan(a) & ~np.isnan(b)
        assert both.sum() > 1000
        assert not np.allclose(a[both], b[both])
        assert not np.array_equal(np.isnan(a), np.isnan(b))


class TestRealism:
    def test_bar_relations_hold_on_every_traded_cell(self, full):
        o, h, l, c, v = (cells(full, n) for n in ("open", "high", "low", "close", "volume"))
        traded = ~np.isnan(c)
        o, h, l, c, v = (x[traded] for x in (o, h, l, c, v))
        assert (l > 0).all()
        assert (l <= o).all() and (o <= h).all()
        assert (l <= c).all() and (c <= h).all()
        assert (h > l).mean() > 0.99  # bars have a range, not just a price
        assert (v > 0).all() and (v == np.round(v)).all()

    def test_listings_delistings_and_gaps(self, full):
        close = full["close"]
        valid = close.notna().to_numpy()
        n = len(close)
        first = valid.argmax(axis=0)
        last = n - 1 - valid[::-1].argmax(axis=0)
        assert valid.any(axis=0).all()  # every symbol trades at some point
        late, delisted = (first > 0).mean(), (last < n - 1).mean()
        assert 0.1 < late < 0.3
        assert 0.05 < delisted < 0.2
        rows = np.arange(n)[:, None]
        listed = (rows >= first) & (rows <= last)
        # Nothing before the listing or after the delisting; some cells missing in between.
        assert not valid[~listed].any()
        gaps = (listed & ~valid).sum() / listed.sum()
        assert 0.0005 < gaps < 0.01
        # Suspensions: somewhere a listed symbol misses at least five dates in a row.
        run = np.zeros(valid.shape[1], dtype=int)
        longest = 0
        for row in listed & ~valid:
            run = np.where(row, run + 1, 0)
            longest = max(longest, run.max())
        assert longest >= 5

    def test_returns_and_volume_look_like_stocks(self, full):
        close = full["close"]
        daily = np.log(close).diff().to_numpy()
        daily = daily[~np.isnan(daily)]
        assert 0.01 < daily.std() < 0.04
        index = full["index"]["INDEX"]
        assert index.iloc[0] == 1000.0
        index_returns = index.pct_change().dropna()
        assert 0.05 < index_returns.std() * np.sqrt(252) < 0.4
        # The index is the average stock: its daily return tracks the mean of the stocks'.
        mean = close.pct_change(fill_method=None).mean(axis=1).iloc[1:]
        assert np.corrcoef(mean, index_returns)[0, 1] > 0.99
        # Volume rises with the size of the move.
        volume = full["volume"].to_numpy()[1:]
        moves = np.abs(close.pct_change(fill_method=None).to_numpy()[1:])
        ok = ~np.isnan(moves) & ~np.isnan(volume)
        relative = volume / np.nanmedian(full["volume"].to_numpy(), axis=0)
        assert np.corrcoef(moves[ok], relative[ok])[0, 1] > 0.1

    def test_momentum_and_reversal_have_something_to_find(self, full):
        """Past half-year winners keep winning over the next month; last week's losers
        bounce back the next week (cross-sectional rank correlations, computed here)."""
        close = full["close"]

        def forecast_correlation(past, ahead):
            before = close.pct_change(past, fill_method=None)
            after = close.shift(-ahead) / close - 1
            rows = range(past, len(close) - ahead, ahead)
            corr = [before.iloc[r].corr(after.iloc[r], method="spearman") for r in rows]
            return np.nanmean(corr)

        assert forecast_correlation(126, 21) > 0.02
        assert forecast_correlation(5, 5) < -0.02

    def test_the_demo_strategy_runs_against_the_benchmark(self, small):
        bt = small.backtest(korva.demo.STRATEGY, korva.demo.CONFIG)
        benchmark = small["index"]["INDEX"]
        assert bt.metrics["benchmark_return"] == pytest.approx(benchmark.iloc[-1] / benchmark.iloc[0] - 1)
        assert bt.metrics["num_trades"] > 0


class TestIndustry:
    def test_about_ten_sectors_covering_every_symbol(self, full):
        industry = dict(full.industry)
        assert set(industry) == set(full["close"].columns)
        sizes = pd.Series(industry).value_counts()
        assert len(sizes) == 10
        assert sizes.min() >= 10 and sizes.max() < 200

    @pytest.mark.parametrize("symbols,sectors", [(1, 1), (4, 4), (10, 10), (25, 10)])
    def test_small_universes_leave_no_sector_empty(self, symbols, sectors):
        market = korva.demo.market(years=1, symbols=symbols)
        assert len(set(market.industry.values())) == sectors

    def test_industry_operators_use_the_map(self, small):
        """industry_rank ranks within each sector, as pandas does per group."""
        got = small.evaluate("industry_rank(close)").iloc[-1]
        last = small["close"].iloc[-1]
        groups = pd.Series(dict(small.industry))[last.index]
        expected = last.groupby(groups).rank(pct=True)
        pd.testing.assert_series_equal(got[last.notna()], expected[last.notna()], check_names=False)


class TestArguments:
    @pytest.mark.parametrize(
        "kwargs,error,words",
        [
            ({"years": 0}, ValueError, "'years' must be a positive int"),
            ({"years": -3}, ValueError, "'years'"),
            ({"symbols": 0}, ValueError, "'symbols' must be a positive int"),
            ({"seed": -1}, ValueError, "'seed' must be a non-negative int"),
            ({"years": 2.0}, TypeError, "'years' must be an int, not float"),
            ({"symbols": "500"}, TypeError, "'symbols' must be an int, not str"),
            ({"seed": None}, TypeError, "'seed' must be an int, not NoneType"),
            ({"years": True}, TypeError, "'years' must be an int, not bool"),
            ({"years": 201}, ValueError, "'years' must be at most 200"),
            ({"years": 100, "symbols": 1000}, ValueError, "cells"),
        ],
    )
    def test_bad_arguments_are_named(self, kwargs, error, words):
        with pytest.raises(error, match=words.replace("(", r"\(")):
            korva.demo.market(**kwargs)

    def test_numpy_integers_are_ints(self):
        market = korva.demo.market(years=np.int64(1), symbols=np.int32(3), seed=np.uint8(2))
        assert market["close"].shape == (252, 3)
        assert cells(market, "close").tobytes() == cells(korva.demo.market(1, 3, 2), "close").tobytes()
