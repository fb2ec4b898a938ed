"""A first look at dravik: build column expressions and Series and print them.

Run with `make run` (it builds the package first).
"""

import datetime as dt

import dravik as dv
from dravik import Series, coalesce, col, lit, when


def main() -> None:
    print("dravik exports:", ", ".join(dv.__all__))
    print("workers:", dv.effective_workers())

    # Expressions are immutable trees; every operator or method returns a new one.
    price, qty = col("price"), col("qty")
    revenue = (price * qty).alias("revenue")
    print(revenue)
    print((revenue.sum() / qty.sum()).alias("avg_price"))
    print(col("day").truncate("1d") >= dt.datetime(2024, 1, 1))
    print(when(qty > 100).then("bulk").when(qty > 10).then("box").otherwise("single"))
    print(coalesce([col("nickname"), col("name"), lit("anonymous")]))
    print(price.rolling_mean(7, min_samples=3).over("store"))

    # Series hold one named column each; temporal values come back as counts.
    series = [
        Series.int("qty", [3, None, 250]),
        Series.float("price", [9.5, 12.0, None]),
        Series.string("name", ["ann", None, "bob"]),
        Series.bool("member", [True, False, None]),
        Series.date("day", [dt.date(2024, 1, 1), None, dt.date(2024, 3, 1)]),
    ]
    for s in series:
        print(s, s.to_list())

    # Engine and argument errors arrive as Python exceptions with fixed texts.
    try:
        price.quantile(1.5)
    except ValueError as e:
        print("ValueError:", e)
    try:
        bool(price > 1)
    except TypeError as e:
        print("TypeError:", e)


if __name__ == "__main__":
    main()
