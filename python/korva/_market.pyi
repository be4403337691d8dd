import datetime
import os
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import Any, Optional, Union

import numpy as np
import pandas as pd

from ._backtest import Backtest

_Panel = Union[pd.DataFrame, dict[str, Any]]
_Spec = Union[str, dict[str, Any]]
_Date = Union[str, int, datetime.date, pd.Timestamp, np.datetime64]
_Fields = Optional[Union[str, Sequence[str]]]
_Industry = Optional[Union[str, Mapping[str, str], pd.Series]]
_Path = Union[str, os.PathLike[str]]

class Market:
    """Market data converted once, then read in place by every evaluation and backtest."""

    def __init__(
        self,
        panels: dict[str, _Panel],
        industry: Optional[Union[dict[str, str], pd.Series]] = None,
    ) -> None: ...
    @staticmethod
    def from_long(
        frame: pd.DataFrame,
        date: str = "date",
        symbol: str = "symbol",
        fields: _Fields = None,
        industry: _Industry = None,
    ) -> Market: ...
    @staticmethod
    def read_parquet(
        path: _Path,
        date: str = "date",
        symbol: str = "symbol",
        fields: _Fields = None,
        industry: _Industry = None,
    ) -> Market: ...
    @staticmethod
    def read_csv(
        path: _Path,
        date: str = "date",
        symbol: str = "symbol",
        fields: _Fields = None,
        industry: _Industry = None,
    ) -> Market: ...
    @staticmethod
    def from_duckdb(
        query: str,
        con: Any = None,
        date: str = "date",
        symbol: str = "symbol",
        fields: _Fields = None,
        industry: _Industry = None,
    ) -> Market: ...
    @property
    def names(self) -> list[str]: ...
    @property
    def dates(self) -> pd.DatetimeIndex: ...
    @property
    def symbols(self) -> list[str]: ...
    @property
    def industry(self) -> Mapping[str, str]: ...
    @property
    def nbytes(self) -> int: ...
    def __getitem__(self, name: str) -> pd.DataFrame: ...
    def __contains__(self, name: object) -> bool: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def slice(
        self,
        start: Optional[_Date] = None,
        end: Optional[_Date] = None,
        symbols: Optional[Union[str, Sequence[str]]] = None,
    ) -> Market: ...
    def evaluate(self, spec: _Spec) -> pd.DataFrame: ...
    def backtest(
        self,
        spec: _Spec,
        config: Optional[dict[str, Any]] = None,
        price_key: str = "close",
    ) -> Backtest: ...
    def sweep(
        self,
        template: Union[str, Callable[..., _Spec]],
        grid: Union[Mapping[str, Sequence[Any]], Sequence[Mapping[str, Any]]],
        config: Optional[dict[str, Any]] = None,
        price_key: str = "close",
        n_jobs: Optional[int] = None,
        client: Any = None,
        progress: Optional[bool] = None,
        keep: Union[str, Iterable[str]] = (),
        errors: str = "raise",
        cache_bytes: Optional[int] = None,
    ) -> pd.DataFrame: ...
