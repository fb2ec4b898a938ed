"""A first look at dravik: build column expressions, Series and a DataFrame,
run a lazy query over the frame and print the result.

Run with `make run` (it builds the package first).
"""

import datetime as dt

import dravik as dv
from dravik import DataFrame, QueryCtx, Series, coalesce, col, lit, when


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

    # A DataFrame holds named columns; a lazy plan over it runs in the engine.
    orders = DataFrame([
        Series.int("order", list(range(1, 9))),
        Series.string("store", ["north", "south", "north", "east", "south", "north", "east", "south"]),
        Series.int("qty", [3, 250, 12, None, 40, 7, 120, 1]),
        Series.float("price", [9.5, 1.25, 4.0, 8.0, 2.5, 19.0, 0.75, 99.0]),
    ])
    print(orders)
    query = (
        orders.lazy()
        .filter(col("qty").is_not_null() & (col("qty") >= 5))
        .with_columns([
            (col("qty") * col("price")).alias("revenue"),
            when(col("qty") > 100).then("bulk").otherwise("retail").alias("kind"),
        ])
        .select(["order", "store", "qty", "revenue", "kind"])
    )
    print(query)
    ctx = QueryCtx()
    result = query.collect(ctx)
    print(result)
    print("progress (stage, stages, blocks done, blocks total, rows):", ctx.progress())

    # Frames change in place; earlier lazy plans keep seeing the old rows.
    orders.update(where=col("store") == "east", set={"price": col("price") * 2})
    orders.delete(where=col("qty").is_null())
    print(orders.to_dict()["price"], "rows now:", orders.shape[0], "- the plan still sees:", query.collect().shape[0])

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
