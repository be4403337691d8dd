from typing import Any, Optional

import pandas as pd

# matplotlib is optional, so the stub names its Axes and Figure as Any.
def plot_sweep(
    result: pd.DataFrame, x: str, y: Optional[str] = None, metric: str = "sharpe", ax: Any = None
) -> Any: ...
