# Replacements applied to the generated type stubs of `dravik._dravik`.

_dravik\.__prefix__$:
    import builtins

# Inside the class body of Series its constructors `int` and `float` shadow
# the builtins, so these annotations name them through `builtins`.
Series\.time$:
    @staticmethod
    def time(name: str, values: Sequence[builtins.int | None]) -> Series: ...

Series\.__len__$:
    def __len__(self) -> builtins.int: ...

# Comparisons build expressions instead of answering a bool, and expressions
# are unhashable.
Expr\.__(eq|ne)__$:
    def __\1__(self, other: object) -> Expr: ...  # type: ignore[override]

Expr\.__hash__$:
    __hash__: None  # type: ignore[assignment]

# A trailing underscore marks a name as private to the stub generator; this
# one is the public spelling of `not`.
Expr\.not_$:
    def not_(self) -> Expr: ...

# Expr methods take plain Python values: the binding converts them itself and
# raises its own errors, so the annotations are written here.
Expr\.alias$:
    def alias(self, name: str) -> Expr: ...

Expr\.cast$:
    def cast(self, kind: str) -> Expr: ...

Expr\.quantile$:
    def quantile(self, q: float) -> Expr: ...

Expr\.str_contains$:
    def str_contains(self, pat: str) -> Expr: ...

Expr\.str_extract$:
    def str_extract(self, pat: str) -> Expr:
        \doc

Expr\.truncate$:
    def truncate(self, every: str) -> Expr: ...

Expr\.is_in$:
    \from collections.abc import Iterable
    def is_in(self, values: Iterable[int | float | bool | str | datetime.date | datetime.time]) -> Expr: ...

Expr\.pow$:
    def pow(self, exp: int | float) -> Expr: ...

Expr\.__pow__$:
    def __pow__(self, exp: int | float, mod: None = None) -> Expr: ...

Expr\.clip$:
    def clip(self, lo: int | float | bool | str | datetime.date | datetime.time, hi: int | float | bool | str | datetime.date | datetime.time) -> Expr: ...

Expr\.fill_null$:
    def fill_null(self, value: int | float | bool | str | datetime.date | datetime.time) -> Expr: ...

Expr\.shift$:
    def shift(self, n: int = 1) -> Expr: ...

Expr\.(rolling_(mean|sum|min|max|std|var))$:
    def \1(self, window_size: int, min_samples: int | None = None) -> Expr: ...

Expr\.(ewm_(mean|std|var))$:
    def \1(self, *, span: int | None = None, alpha: float | None = None) -> Expr: ...

Expr\.rank$:
    def rank(self, method: str = 'average', *, descending: bool = False) -> Expr: ...

Expr\.(rolling_\w+_by)$:
    def \1(self, time_col: str, window: str) -> Expr: ...

Expr\.over$:
    \from collections.abc import Iterable
    def over(self, partition_by: Expr | str | Iterable[Expr | str]) -> Expr: ...

Expr\.recode$:
    \from collections.abc import Iterable, Mapping
    \from typing import Any
    def recode(self, mapping: Mapping[Any, Any] | Iterable[tuple[Any, Any]], default: int | float | bool | str | datetime.date | datetime.time | None = None) -> Expr: ...

Expr\.(__(add|radd|sub|rsub|mul|rmul|truediv|rtruediv|mod|and|or|lt|le|gt|ge)__)$:
    def \1(self, other: Expr | int | float | bool | str | datetime.date | datetime.time) -> Expr: ...

# `__all__` holds the public names in start-up order.
^_dravik\.__all__$:
    __all__: list[str] = ['DravikError', 'SchemaError', 'ComputeError', 'CancelledError', 'Expr', 'When', 'WhenThen', 'Series', 'DataFrame', 'LazyFrame', 'GroupBy', 'QueryCtx', 'col', 'lit', 'scan_csv', 'csv_to_native', 'scan_native', 'scan_parquet', 'set_workers', 'effective_workers', 'corr', 'if_else', 'when', 'coalesce', 'time_lit', 'concat', 'from_arrow']

# The module functions are builtin function objects whose text signatures
# carry no annotations; their typed forms are written here.
^_dravik\.col$:
    def col(name: str) -> Expr: ...

^_dravik\.lit$:
    def lit(value: Expr | int | float | bool | str | datetime.date | datetime.time) -> Expr: ...

^_dravik\.scan_csv$:
    \from collections.abc import Iterable, Mapping, Sequence
    def scan_csv(path: str, *, delimiter: str = ",", has_header: bool = True, infer_rows: int = 1024, kind_overrides: Mapping[str, str] | None = None) -> LazyFrame: ...

^_dravik\.csv_to_native$:
    def csv_to_native(src: str, dst: str, *, delimiter: str = ",", has_header: bool = True, infer_rows: int = 1024, kind_overrides: Mapping[str, str] | None = None) -> None: ...

^_dravik\.scan_native$:
    def scan_native(path: str) -> LazyFrame: ...

^_dravik\.scan_parquet$:
    def scan_parquet(path: str) -> LazyFrame: ...

^_dravik\.set_workers$:
    def set_workers(n: int) -> None:
        \doc

^_dravik\.effective_workers$:
    def effective_workers() -> int:
        \doc

^_dravik\.corr$:
    def corr(a: Expr | int | float | bool | str | datetime.date | datetime.time, b: Expr | int | float | bool | str | datetime.date | datetime.time) -> Expr: ...

^_dravik\.if_else$:
    def if_else(cond: Expr | int | float | bool | str | datetime.date | datetime.time, then: Expr | int | float | bool | str | datetime.date | datetime.time, otherwise: Expr | int | float | bool | str | datetime.date | datetime.time) -> Expr: ...

^_dravik\.when$:
    def when(cond: Expr | int | float | bool | str | datetime.date | datetime.time) -> When: ...

^_dravik\.coalesce$:
    def coalesce(exprs: Expr | int | float | bool | str | datetime.date | datetime.time | Iterable[Expr | int | float | bool | str | datetime.date | datetime.time]) -> Expr: ...

^_dravik\.time_lit$:
    def time_lit(nanoseconds: int) -> Expr: ...

^_dravik\.concat$:
    def concat(frames: Sequence[LazyFrame]) -> LazyFrame: ...

^_dravik\.from_arrow$:
    def from_arrow(obj: object) -> DataFrame:
        \doc
