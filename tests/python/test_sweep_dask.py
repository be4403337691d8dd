"""Market.sweep on a real Dask cluster: two worker processes on the loopback interface; the
results equal the local sweep, in grid order."""

import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import korva

distributed = pytest.importorskip("distributed")

MOMENTUM = 'rebalance(is_largest(pct_change(close, {lookback}), {top}), freq="ME")'


def _market():
    rng = np.random.default_rng(11)
    index = pd.bdate_range("2018-01-01", periods=500)
    symbols = [f"S{i:02d}" for i in range(24)]
    close = 30.0 * np.exp(np.cumsum(rng.normal(0.0002, 0.02, size=(500, 24)), axis=0))
    close[rng.random(close.shape) < 0.02] = np.nan
    bench = pd.DataFrame({"IDX": 100.0 * np.exp(np.cumsum(rng.normal(0, 0.01, 500)))}, index=index)
    return korva.Market({"close": pd.DataFrame(close, index=index, columns=symbols), "bench": bench})


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1", dashboard_address=None
    )
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


@pytest.fixture(scope="module")
def mkt():
    return _market()


def test_the_cluster_has_two_worker_processes(client):
    workers = client.scheduler_info()["workers"]
    assert len(workers) == 2
    assert all(address.startswith("tcp://127.0.0.1:") for address in workers)
    pids = set(client.run(lambda: __import__("os").getpid()).values())
    assert len(pids) == 2 and not pids & {__import__("os").getpid()}


def test_results_equal_the_local_sweep_in_grid_order(client, mkt):
    grid = {"lookback": [5, 20, 60, 120], "top": [2, 5, 8], "fee_ratio": [0.0, 0.002]}
    config = {"benchmark_key": "bench"}
    local = mkt.sweep(MOMENTUM, grid, config=config, keep=("equity", "trades"))
    remote = mkt.sweep(MOMENTUM, grid, config=config, client=client, keep=("equity", "trades"))
    pd.testing.assert_frame_equal(remote, local)
    pd.testing.assert_frame_equal(remote.attrs["equity"], local.attrs["equity"])
    assert remote.attrs["trades"].keys() == local.attrs["trades"].keys()
    for i, trades in local.attrs["trades"].items():
        pd.testing.assert_frame_equal(remote.attrs["trades"][i], trades)
    # Each row is also the backtest of its combination alone.
    bt = mkt.backtest(MOMENTUM.format(lookback=60, top=5), dict(config, fee_ratio=0.002))
    row = remote[(remote.lookback == 60) & (remote.top == 5) & (remote.fee_ratio == 0.002)].iloc[0]
    assert [row[k] for k in bt.metrics.index] == pytest.approx(list(bt.metrics), nan_ok=True, rel=0, abs=0)


def test_the_market_is_sent_once_not_per_task(client, mkt, monkeypatch):
    pickled = []
    reduce = korva.Market.__reduce__

    def counting(self):
        pickled.append(1)
        return reduce(self)

    monkeypatch.setattr(korva.Market, "__reduce__", counting)
    grid = {"lookback": list(range(5, 65, 5)), "top": [3, 6]}  # 24 combinations in 8 chunks
    result = mkt.sweep(MOMENTUM, grid, client=client)
    assert len(result) == 24
    assert 1 <= len(pickled) <= 2  # once for the scatter (at most once per worker)


def test_errors_raise_and_skip_as_locally(client, mkt):
    grid = {"field": ["close", "close", "nosuch", "close +", "other"], "n": [5, 10]}
    local = mkt.sweep("{field} > sma(close, {n})", grid, errors="skip")
    remote = mkt.sweep("{field} > sma(close, {n})", grid, errors="skip", client=client)
    pd.testing.assert_frame_equal(remote, local)
    assert remote.error.notna().tolist() == [False] * 4 + [True] * 6

    grid = {"field": ["close", "close", "nosuch", "other"], "n": [5, 10]}
    with pytest.raises(ValueError, match=r"combination 4 \(field='nosuch', n=5\).*unknown series 'nosuch'"):
        mkt.sweep("{field} > sma(close, {n})", grid, client=client)
    # The client still works.
    again = mkt.sweep("close > sma(close, {n})", {"n": [5]}, client=client)
    assert again.total_return[0] == mkt.backtest("close > sma(close, 5)").metrics["total_return"]


def test_the_market_pickles_as_it_travels(mkt):
    back = pickle.loads(pickle.dumps(mkt))
    pd.testing.assert_frame_equal(back["close"], mkt["close"])


CHILD = textwrap.dedent(
    """
    import os, signal, threading, time
    import numpy as np, pandas as pd
    import distributed
    import korva

    rng = np.random.default_rng(0)
    close = pd.DataFrame(50 + rng.random((1500, 200)), index=pd.bdate_range("2000-01-03", periods=1500))
    market = korva.Market({"close": close})
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                       host="127.0.0.1", dashboard_address=None)
    client = distributed.Client(cluster)
    client.run(lambda: None)  # the workers are up
    sent = []

    def fire():
        time.sleep(1.5)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=fire).start()
    try:
        market.sweep("adx(close, close, close, {k}) > 20", {"k": list(range(5, 8005))}, client=client)
        print("completed")
    except KeyboardInterrupt:
        print(f"interrupted after {time.perf_counter() - sent[0]:.3f} s")
    # Tasks that were running notice their cancellation (a worker cannot stop them).
    executing = lambda: sum(client.run(lambda dask_worker: dask_worker.state.executing_count).values())
    deadline = time.monotonic() + 3  # a chunk left running would take several seconds more
    while executing() and time.monotonic() < deadline:
        time.sleep(0.05)
    print("idle", executing() == 0)
    small = market.sweep("close > sma(close, {n})", {"n": [5, 10]}, client=client)
    local = market.sweep("close > sma(close, {n})", {"n": [5, 10]})
    print("next ok", small.equals(local))
    client.close()
    cluster.close()
    """
)


def test_ctrl_c_stops_a_distributed_sweep_and_the_client_still_works():
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    out = done.stdout
    assert "interrupted after" in out, out
    assert float(out.split("interrupted after ")[1].split()[0]) < 1.0, out
    assert "idle True" in out and "next ok True" in out, out
