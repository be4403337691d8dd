from collections.abc import Iterator
from typing import Union

import datetime

import numpy as np
import pandas as pd

from ._market import Market

_Span = Union[int, str, pd.DateOffset, pd.Timedelta, datetime.timedelta, np.timedelta64]

def walk_forward(
    market: Market, train: _Span, test: _Span, step: Union[_Span, None] = None
) -> Iterator[tuple[Market, Market]]: ...
