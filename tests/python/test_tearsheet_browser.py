"""The tear sheet in a real browser: headless Chromium through selenium loads the file,
logs no error, requests nothing but the file itself, draws every chart (checked on the
screenshot's pixels), and shows markup in the inputs as text without running it.

Needs Debian's chromium and chromium-driver and selenium from PyPI; skipped when the
browser or its driver is not installed.
"""

import json
import os
import shutil
import struct
import zlib

import numpy as np
import pandas as pd
import pytest

import korva
from korva import _tearsheet

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
CHARTS = ["chart-equity", "chart-drawdown", "chart-rolling-sharpe", "chart-rolling-volatility",
          "chart-exposure", "chart-turnover", "chart-monthly"]
# The colour each chart's own series is drawn in.
SERIES = {
    "chart-equity": "strategy",
    "chart-drawdown": "drawdown",
    "chart-rolling-sharpe": "sharpe",
    "chart-rolling-volatility": "volatility",
    "chart-exposure": "exposure",
    "chart-turnover": "turnover",
}


# -- PNG, read with zlib and NumPy ---------------------------------------------------------


def read_png(data):
    """An 8-bit RGB or RGBA, non-interlaced PNG as an array (height, width, channels).

    Each filtered byte depends on the reconstructed bytes to its left, above and above-left,
    so the pixels on one anti-diagonal are independent of each other: the image is rebuilt
    one diagonal at a time, each in one NumPy step."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    width, height, depth, color, _, _, interlace = header
    if depth != 8 or color not in (2, 6) or interlace:
        raise ValueError(f"unsupported PNG: depth {depth}, colour type {color}, interlace {interlace}")
    channels = 3 if color == 2 else 4
    raw = np.frombuffer(zlib.decompress(b"".join(idat)), np.uint8).reshape(height, 1 + width * channels)
    kinds = raw[:, 0].astype(np.int64)
    if kinds.max(initial=0) > 4:
        raise ValueError(f"bad filter type {kinds.max()}")
    filtered = raw[:, 1:].reshape(height, width, channels).astype(np.int64)
    out = np.zeros((height + 1, width + 1, channels), np.int64)  # a row and a column of zeros before
    for k in range(height + width - 1):
        ys = np.arange(max(0, k - width + 1), min(height - 1, k) + 1)
        xs = k - ys
        a, b, c = out[ys + 1, xs], out[ys, xs + 1], out[ys, xs]
        p = a + b - c
        pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
        paeth = np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))
        t = kinds[ys][:, None]
        predicted = np.select([t == 0, t == 1, t == 2, t == 3], [0, a, b, (a + b) // 2], paeth)
        out[ys + 1, xs + 1] = (filtered[ys, xs] + predicted) & 0xFF
    return out[1:, 1:].astype(np.uint8)


def write_png(image, kinds):
    """A PNG of `image` with row y filtered by kinds[y]: the reader's independent check."""
    height, width, channels = image.shape
    pad = np.zeros((height + 1, width + 1, channels), np.int64)
    pad[1:, 1:] = image
    a, b, c = pad[1:, :-1], pad[:-1, 1:], pad[:-1, :-1]
    p = a + b - c
    pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
    paeth = np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))
    predictors = [np.zeros_like(a), a, b, (a + b) // 2, paeth]
    rows = b"".join(bytes([k]) + ((image[y].astype(np.int64) - predictors[k][y]) & 0xFF).astype(np.uint8).tobytes()
                    for y, k in enumerate(kinds))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2 if channels == 3 else 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


@pytest.mark.parametrize("channels", [3, 4])
def test_png_reader_undoes_every_filter(channels):
    rng = np.random.default_rng(channels)
    image = rng.integers(0, 256, (41, 29, channels), dtype=np.uint8)
    image[10:20] = image[10]  # flat stretches too, as on a screenshot
    kinds = [y % 5 for y in range(41)]
    np.testing.assert_array_equal(read_png(write_png(image, kinds)), image)


# -- the browser --------------------------------------------------------------------------


@pytest.fixture(scope="module")
def driver():
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.path.exists(path)]
    if missing:
        pytest.skip(f"headless browser tests need Chromium and its driver (apt-get install chromium "
                    f"chromium-driver); missing: {', '.join(missing)}")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,3000"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    yield browser
    browser.quit()


def load(driver, path):
    """Opens the file with empty logs; returns (browser console entries, requested URLs)."""
    driver.get_log("browser")
    driver.get_log("performance")
    driver.get(path.as_uri())
    assert driver.execute_script("return document.readyState") == "complete"
    console = driver.get_log("browser")
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return console, urls


@pytest.fixture(scope="module")
def demo_page(tmp_path_factory):
    market = korva.demo.market(years=4, symbols=150)
    bt = market.backtest(korva.demo.STRATEGY, dict(korva.demo.CONFIG, bootstrap_samples=200))
    return bt.to_html(tmp_path_factory.mktemp("page") / "demo.html")


HOSTILE_TITLE = '<script>window.__pwned = "title"</script> "quotes" & ampersands'
HOSTILE_SYMBOLS = ['<img src=x onerror="window.__pwned=&quot;symbol&quot;">', "</td><script>window.__pwned=1</script>"]
HOSTILE_STRATEGY = ('# </pre><script>window.__pwned = "strategy"</script><img src=y>\n'
                    'rebalance(normalize_row(is_largest(pct_change(close, 5), 1)), freq="W")')


@pytest.fixture(scope="module")
def hostile_page(tmp_path_factory):
    dates = pd.bdate_range("2023-01-02", periods=260)
    rng = np.random.default_rng(0)
    close = pd.DataFrame(100 * np.exp(np.cumsum(rng.normal(0, 0.02, (260, 2)), axis=0)), index=dates,
                         columns=HOSTILE_SYMBOLS)
    market = korva.Market({"close": close, "<img src=z>": close.mean(axis=1).to_frame("i")})
    bt = market.backtest(HOSTILE_STRATEGY, {"benchmark_key": "<img src=z>"})
    assert set(bt.trades["symbol"]) == set(HOSTILE_SYMBOLS)
    return bt.to_html(tmp_path_factory.mktemp("hostile") / "hostile.html", title=HOSTILE_TITLE)


def test_page_loads_without_errors_or_requests(driver, demo_page):
    console, urls = load(driver, demo_page)
    assert driver.title == "korva backtest"
    assert [e for e in console if e["level"] == "SEVERE"] == []
    assert demo_page.as_uri() in urls  # the log does see requests
    assert [u for u in urls if u != demo_page.as_uri() and not u.startswith("data:")] == []


def near(pixels, color, tolerance=40):
    """How many pixels are within `tolerance` of the colour in every channel."""
    rgb = np.array([int(color[i:i + 2], 16) for i in (1, 3, 5)])
    return int((np.abs(pixels[..., :3].astype(int) - rgb).max(axis=-1) <= tolerance).sum())


def test_every_chart_is_drawn(driver, demo_page):
    load(driver, demo_page)
    charts = driver.find_elements("css selector", "svg.chart")
    assert [c.find_element("xpath", "..").get_attribute("id") for c in charts] == CHARTS
    driver.execute_script("window.scrollTo(0, 0)")
    shot = read_png(driver.get_screenshot_as_png())
    scale = shot.shape[1] / driver.execute_script("return window.innerWidth")
    viewport = driver.execute_script("return window.innerHeight")
    for chart in charts:
        ident = chart.find_element("xpath", "..").get_attribute("id")
        box = driver.execute_script("const r = arguments[0].getBoundingClientRect(); "
                                    "return [r.left, r.top, r.right, r.bottom]", chart)
        if box[3] > viewport:  # below the window: bring it in and take another screenshot
            driver.execute_script("arguments[0].scrollIntoView()", chart)
            shot = read_png(driver.get_screenshot_as_png())
            box = driver.execute_script("const r = arguments[0].getBoundingClientRect(); "
                                        "return [r.left, r.top, r.right, r.bottom]", chart)
        left, top, right, bottom = (int(round(v * scale)) for v in box)
        assert right - left > 300 and bottom - top > 100, (ident, box)
        crop = shot[top:bottom, left:right, :3]
        colours = len(np.unique(crop.reshape(-1, 3), axis=0))
        ink = (crop.astype(int).sum(axis=-1) < 3 * 235).mean()
        assert colours >= 20, (ident, colours)
        assert crop.std() > 10, (ident, crop.std())
        assert ink > 0.01, (ident, ink)
        if ident in SERIES:
            assert near(crop, _tearsheet._COLORS[SERIES[ident]]) >= 40, ident
        else:  # the heat map has gains and losses
            reds = ((crop[..., 0].astype(int) - crop[..., 1]) > 60).sum()
            greens = ((crop[..., 1].astype(int) - crop[..., 0]) > 60).sum()
            assert reds > 100 and greens > 100, (reds, greens)
    # The strategy's line in the equity chart, and not in an empty patch beside the charts.
    driver.execute_script("window.scrollTo(0, 0)")
    shot = read_png(driver.get_screenshot_as_png())
    margin = shot[:, : int(100 * scale), :3]
    assert near(margin, _tearsheet._COLORS["strategy"]) == 0


def test_markup_in_the_inputs_stays_text(driver, hostile_page):
    console, urls = load(driver, hostile_page)
    assert driver.title == HOSTILE_TITLE
    assert driver.find_element("css selector", "h1").text == HOSTILE_TITLE
    assert driver.execute_script("return typeof window.__pwned") == "undefined"
    assert driver.execute_script("return document.querySelectorAll('script, img, iframe, object, embed').length") == 0
    shown = {cell.text for cell in driver.find_elements("css selector", "#trades-best td.sym")}
    assert shown == set(HOSTILE_SYMBOLS)
    written = driver.execute_script("return document.getElementById('strategy-written').textContent")
    assert written == HOSTILE_STRATEGY
    # An escaped page has nothing for the policy to block, so the console stays quiet.
    assert [e for e in console if e["level"] == "SEVERE"] == []
    assert [u for u in urls if u != hostile_page.as_uri() and not u.startswith("data:")] == []
