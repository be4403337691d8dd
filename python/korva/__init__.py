from ._korva import __doc__, __version__, run_backtest, parse, format, lint, evaluate  # noqa: I001
from ._market import Market
from ._backtest import Backtest
from ._threads import get_num_threads, set_num_threads, _check_environment
from ._sweep import walk_forward
from ._reference import operators, config_keys, report_fields
from ._plot import plot_sweep
from . import demo

# The functions belong to the public module: help(), pickling and reprs name `korva`.
for _fn in (run_backtest, parse, format, lint, evaluate):
    _fn.__module__ = __name__
del _fn
Market.__module__ = Backtest.__module__ = walk_forward.__module__ = __name__
for _fn in (operators, config_keys, report_fields, plot_sweep):
    _fn.__module__ = __name__
del _fn
_check_environment()
del _check_environment

__all__ = [
    "run_backtest",
    "parse",
    "format",
    "lint",
    "evaluate",
    "Market",
    "Backtest",
    "set_num_threads",
    "get_num_threads",
    "walk_forward",
    "operators",
    "config_keys",
    "report_fields",
    "plot_sweep",
    "__version__",
]
