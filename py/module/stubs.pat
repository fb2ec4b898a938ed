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
