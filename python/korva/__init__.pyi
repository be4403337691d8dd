from . import demo as demo
from ._backtest import Backtest as Backtest
from ._korva import (
    __version__ as __version__,
    evaluate as evaluate,
    format as format,
    lint as lint,
    parse as parse,
    run_backtest as run_backtest,
)
from ._market import Market as Market
from ._plot import plot_sweep as plot_sweep
from ._reference import (
    config_keys as config_keys,
    operators as operators,
    report_fields as report_fields,
)
from ._sweep import walk_forward as walk_forward
from ._threads import get_num_threads as get_num_threads, set_num_threads as set_num_threads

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
