"""How many threads korva's kernels use."""

import os
import warnings

from . import _korva


def set_num_threads(n):
    """Use `n` threads (the calling thread included) for korva's kernels.

    Results do not depend on the number of threads. The default is the value of the
    environment variable KORVA_NUM_THREADS, else the number of processors this process may
    run on.
    """
    if isinstance(n, bool) or not isinstance(n, int):
        raise TypeError(f"set_num_threads() takes a positive int, not {type(n).__name__}")
    if n < 1:
        raise ValueError(f"set_num_threads() takes a positive int, not {n}")
    _korva._set_num_threads(n)


def get_num_threads():
    """The number of threads korva's kernels use."""
    return _korva._get_num_threads()


def _check_environment():
    """Warns once about a KORVA_NUM_THREADS that the kernels will ignore."""
    value = os.environ.get("KORVA_NUM_THREADS")
    if value is None:
        return
    text = value.strip()
    if not (text.isdigit() and int(text) >= 1):
        warnings.warn(
            f"KORVA_NUM_THREADS={value!r} is not a positive integer and is ignored",
            RuntimeWarning,
            stacklevel=3,
        )
