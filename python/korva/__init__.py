from ._korva import __doc__, __version__, run_backtest, parse, format, lint, evaluate  # noqa: I001
from ._market import Market
from ._backtest import Backtest

# The functions belong to the public module: help(), pickling and reprs name `korva`.
for _fn in (run_backtest, parse, format, lint, evaluate):
    _fn.__module__ = __name__
del _fn
Market.__module__ = Backtest.__module__ = __name__

__all__ = ["run_backtest", "parse", "format", "lint", "evaluate", "Market", "Backtest", "__version__"]
