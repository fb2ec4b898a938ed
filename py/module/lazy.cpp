// The Python class `LazyFrame`: plan-building methods that convert their
// arguments, copy the receiver's plan under its lock and hand the copy to one
// lazy-plan builder; and the run methods, which release the interpreter lock
// while the engine optimises and runs the copy under an optional QueryCtx.
// Builders never raise engine errors: the new frame carries them.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "convert.h"
#include "frames.h"
#include "runtime/stop.h"
#include "temporal/temporal.h"
#include "wait.h"

namespace dravik {

namespace {

using namespace nb::literals;


// A builder applied to a copy of the receiver's plan.
nb::object build_on(nb::handle self, auto build) { return wrap_lazy_frame(build(lazy_plan_copy(self.ptr()))); }

// The check runs before any call to lazy_plan_copy, whose lazy_frame_of only asserts the type. The
// returned pointer is borrowed, so the caller's handle must keep the object alive.
PyObject* lazy_frame_arg(nb::handle obj, const char* param) {
    if (!nb::isinstance<PyLazyFrame>(obj)) noted(param, [&]() -> int { raise_not_instance(obj.ptr(), "LazyFrame"); });
    return obj.ptr();
}

// A str is itself a sequence, so it is tested first: "ab" gives the one name "ab", not "a" and
// "b".
std::vector<std::string> names_or_name(PyObject* obj) {
    if (PyUnicode_Check(obj)) return {text_of(obj)};
    return text_list_of(obj);
}

// Only the shape of the argument is checked here. An empty sequence gives an empty vector, and
// callers wrap the call in noted to tie an error to their own parameter.
std::vector<NamePair> pair_list_of(PyObject* obj) {
    // A str would pass as a sequence and be walked character by character, so it is refused up
    // front.
    if (PyUnicode_Check(obj)) raise_type_error("expected a sequence of tuples, not a str");
    check_sequence(obj);
    nb::object it = nb::steal(PyObject_GetIter(obj));
    if (!it.is_valid()) throw_pending();
    std::vector<NamePair> out;
    while (PyObject* item = PyIter_Next(it.ptr())) {
        // PyIter_Next returns a new reference. The owner drops it at the end of each turn, also
        // when text_pair_of throws.
        nb::object owned = nb::steal(item);
        out.push_back(text_pair_of(item));
    }
    // A null item means either the end or a failed iterator, and only the pending error tells them
    // apart. Without this test a failure halfway would pass as a shorter list.
    if (PyErr_Occurred()) throw_pending();
    return out;
}

// The result has exactly `columns` entries, which sort relies on when it indexes it by column.
// With two columns, None gives {false, false}, True gives {true, true}, [True, False] gives {true,
// false}, and [True] raises because 1 differs from 2.
std::vector<bool> descending_arg(PyObject* obj, size_t columns) {
    if (obj == Py_None) return std::vector<bool>(columns, false);
    // True and False are singletons, so comparing pointers is enough to read the flag.
    if (PyBool_Check(obj)) return std::vector<bool>(columns, obj == Py_True);
    if (PyUnicode_Check(obj)) raise_type_error("expected a sequence of bool, not a str");
    check_sequence(obj);
    nb::object it = nb::steal(PyObject_GetIter(obj));
    if (!it.is_valid()) throw_pending();
    std::vector<bool> out;
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object owned = nb::steal(item);
        out.push_back(bool_of(item));
    }
    if (PyErr_Occurred()) throw_pending();
    // The length is known only after the iteration, so an item that is not acceptable is reported
    // before a wrong count.
    if (out.size() != columns) raise_type_error("descending list must match the sort column count");
    return out;
}

// The views point into the strings of `names`, which must stay alive and unchanged while they are
// used. Callers keep the vector as a local until the builder has returned.
std::vector<std::string_view> views_of(const std::vector<std::string>& names) {
    return std::vector<std::string_view>(names.begin(), names.end());
}

// "SchemaError: column 'zz' not found": the class's qualified name and the text.
std::string exception_display(nb::python_error& e) {
    // This name stays in place when the class lookup fails or gives no readable str, so the
    // function still returns a text.
    std::string cls = "Exception";
    if (PyObject* q = PyObject_GetAttrString(e.type().ptr(), "__qualname__")) {
        // The characters belong to `q`, so they are copied into `cls` before the reference is
        // dropped.
        if (PyUnicode_Check(q))
            if (const char* s = PyUnicode_AsUTF8(q)) cls = s;
        Py_DECREF(q);
    }
    // A failed lookup or conversion above leaves an error set, and PyObject_Str must not be called
    // with one pending.
    PyErr_Clear();
    PyObject* str = PyObject_Str(e.value().ptr());
    // str() on an exception can run a user's __str__ and fail itself. That second error is dropped
    // so that the caller gets a placeholder instead of a new exception.
    if (!str) {
        PyErr_Clear();
        return cls + ": <exception str() failed>";
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(str, &n);
    // The buffer belongs to `str`, so it is copied before the decref below. The explicit size
    // keeps text after an embedded null character. A null pointer means the text has no UTF-8
    // form, for example because of a lone surrogate.
    std::string text = s ? std::string(s, size_t(n)) : std::string();
    if (!s) PyErr_Clear();
    Py_DECREF(str);
    if (!s) return cls + ": <exception str() failed>";
    return cls + ": " + text;
}

// Renders the plan in place under the payload lock, without copying it first. An engine error
// comes back as a Result and becomes a Python exception only in unwrap, after the guard is gone.
std::string explain_text(nb::handle self) {
    PyLazyFrame& lf = lazy_frame_of(self.ptr());
    // The error is raised after the lock is released: only a stop poisons it.
    Result<std::string> text = [&] {
        PayloadGuard guard(lf.lock);
        return LazyPlan::explain(lf.plan);
    }();
    return unwrap(std::move(text));
}

void define_run_methods(nb::class_<PyLazyFrame>& cls) {
    cls.def("collect", [](nb::handle self, nb::handle ctx) {
        // Holds either the record shared with the caller's QueryCtx or a private one, so the run
        // below has a record in both cases.
        std::shared_ptr<QueryCtx> record;
        if (!ctx.is_none()) {
            if (!nb::isinstance<PyQueryCtx>(ctx))
                noted("ctx", [&]() -> int { raise_not_instance(ctx.ptr(), "QueryCtx"); });
            // Copying the shared pointer keeps the record alive for the whole run, whatever
            // happens to the Python object.
            record = nb::inst_ptr<PyQueryCtx>(ctx)->ctx;
        } else {
            record = std::make_shared<QueryCtx>();
        }
        // The run works on its own copy, so the payload lock is held just for the copying and not
        // while the query executes.
        LazyPlan plan = lazy_plan_copy(self.ptr());
        // Ctrl-C cancels the query through its record.
        Result<CellRef> r = run_interruptible(record, [plan = std::move(plan), record]() mutable {
            return LazyPlan::collect_with(std::move(plan), *record);
        });
        return wrap_data_frame(unwrap(std::move(r)));
    }, "ctx"_a.none() = nb::none(), nb::sig("def collect(self, ctx: QueryCtx | None = None) -> DataFrame"));

    // collect_on, collect_distributed, collect_to_native, serialize and the
    // static deserialize register here with remote execution and native storage.
    define_native_lazy_methods(cls);
    define_net_lazy_methods(cls);
    define_remote_lazy_methods(cls);

    cls.def("explain", [](nb::handle self) { return explain_text(self); }, nb::sig("def explain(self) -> str"));
    // A plan that cannot be explained still gets a repr: a missing column shows as
    // "LazyFrame(error=SchemaError: column 'zz' not found)". Only Python errors are caught; other
    // C++ exceptions pass through.
    cls.def("__repr__", [](nb::handle self) -> std::string {
        try {
            return "LazyFrame\n" + explain_text(self);
        } catch (nb::python_error& e) {
            return "LazyFrame(error=" + exception_display(e) + ")";
        }
    }, nb::sig("def __repr__(self) -> str"));
}

// The methods share one order: convert the arguments, copy the receiver's plan, build on the copy.
// The receiver is never changed, and an argument that fails to convert raises at once instead of
// travelling in the new frame.
void define_builders(nb::class_<PyLazyFrame>& cls) {
    cls.def("head", [](nb::handle self, nb::handle n) {
        uint64_t len = u64_arg(n.ptr(), "n");
        // Capturing by reference is sound because build_on calls the closure before it returns.
        return build_on(self, [&](LazyPlan p) { return LazyPlan::slice(std::move(p), 0, len); });
    }, "n"_a.none() = 5, nb::sig("def head(self, n: int = 5) -> LazyFrame"));
    // Builds the same slice from offset 0 as head, but `n` has no default.
    cls.def("limit", [](nb::handle self, nb::handle n) {
        uint64_t len = u64_arg(n.ptr(), "n");
        return build_on(self, [&](LazyPlan p) { return LazyPlan::slice(std::move(p), 0, len); });
    }, "n"_a.none(), nb::sig("def limit(self, n: int) -> LazyFrame"));
    cls.def("slice", [](nb::handle self, nb::handle offset, nb::handle length) {
        uint64_t off = u64_arg(offset.ptr(), "offset");
        uint64_t len = u64_arg(length.ptr(), "length");
        return build_on(self, [&](LazyPlan p) { return LazyPlan::slice(std::move(p), off, len); });
    }, "offset"_a.none(), "length"_a.none(), nb::sig("def slice(self, offset: int, length: int) -> LazyFrame"));

    cls.def("sort", [](nb::handle self, nb::handle columns, nb::handle descending) {
        std::vector<std::string> names = names_or_name(columns.ptr());
        // This has to come before the loop below, which moves the names out, and it needs their
        // count to stretch a single flag over all columns.
        std::vector<bool> desc = descending_arg(descending.ptr(), names.size());
        std::vector<SortKey> keys;
        // Pairs by position: columns ["a", "b"] with descending [True, False] give the keys (a,
        // true) and (b, false).
        for (size_t i = 0; i < names.size(); ++i) keys.push_back(SortKey{std::move(names[i]), desc[i]});
        return build_on(self, [&](LazyPlan p) { return LazyPlan::sort(std::move(p), std::move(keys)); });
    }, "columns"_a.none(), "descending"_a.none() = nb::none(),
       nb::sig("def sort(self, columns: str | typing.Sequence[str], descending: bool | typing.Sequence[bool] | None "
               "= None) -> LazyFrame"));

    cls.def("top_k", [](nb::handle self, nb::handle k, nb::handle by) {
        uint64_t count = u64_arg(k.ptr(), "k");
        std::vector<std::string> names = names_or_name(by.ptr());
        // views_of(names) is built inside the call, while `names` is still a live local of this
        // method.
        return build_on(self, [&](LazyPlan p) { return LazyPlan::top_k(std::move(p), count, views_of(names)); });
    }, "k"_a.none(), "by"_a.none(), nb::sig("def top_k(self, k: int, by: str | typing.Sequence[str]) -> LazyFrame"),
       "The k rows with the largest values under `by` (all descending).\n`by` is a single column name or a list of "
       "names.");
    cls.def("bottom_k", [](nb::handle self, nb::handle k, nb::handle by) {
        uint64_t count = u64_arg(k.ptr(), "k");
        std::vector<std::string> names = names_or_name(by.ptr());
        return build_on(self, [&](LazyPlan p) { return LazyPlan::bottom_k(std::move(p), count, views_of(names)); });
    }, "k"_a.none(), "by"_a.none(),
       nb::sig("def bottom_k(self, k: int, by: str | typing.Sequence[str]) -> LazyFrame"),
       "The k rows with the smallest values under `by` (all ascending).\n`by` is a single column name or a list of "
       "names.");

    // The expression arguments are converted before the receiver is locked:
    // converting can run Python code, which must never run under a payload lock.
    cls.def("filter", [](nb::handle self, nb::handle predicate) {
        Expr pred = into_expr(predicate.ptr());
        // The predicate is moved into the plan, so the closure must be called just once, as
        // build_on does.
        return build_on(self, [&](LazyPlan p) { return LazyPlan::filter(std::move(p), std::move(pred)); });
    }, "predicate"_a.none(), nb::sig("def filter(self, predicate: " DV_INTO_EXPR ") -> LazyFrame"));
    cls.def("select", [](nb::handle self, nb::handle expressions) {
        std::vector<Expr> exprs = expressions_arg(expressions.ptr());
        return build_on(self, [&](LazyPlan p) { return LazyPlan::select(std::move(p), std::move(exprs)); });
    }, "expressions"_a.none(),
       nb::sig("def select(self, expressions: Expr | str | typing.Iterable[Expr | str]) -> LazyFrame"));
    cls.def("with_columns", [](nb::handle self, nb::handle expressions) {
        std::vector<Expr> exprs = expressions_arg(expressions.ptr());
        return build_on(self, [&](LazyPlan p) { return LazyPlan::with_columns(std::move(p), std::move(exprs)); });
    }, "expressions"_a.none(),
       nb::sig("def with_columns(self, expressions: Expr | str | typing.Iterable[Expr | str]) -> LazyFrame"));

    cls.def("drop_nulls", [](nb::handle self, nb::handle subset) {
        std::vector<std::string> names = noted("subset", [&] { return text_list_of(subset.ptr()); });
        // An empty list is refused here with a TypeError, so it never reaches the plan builder.
        if (names.empty()) raise_type_error("drop_nulls: subset must name at least one column");
        return build_on(self, [&](LazyPlan p) { return LazyPlan::drop_nulls(std::move(p), views_of(names)); });
    }, "subset"_a.none(), nb::sig("def drop_nulls(self, subset: typing.Sequence[str]) -> LazyFrame"),
       "Keeps rows where every listed column is non-null.");

    // The GroupBy receives its own copy of the plan and the keys, so it does not depend on this
    // LazyFrame staying alive. The aggregation is added to the plan only when agg is called.
    cls.def("group_by", [](nb::handle self, nb::handle keys) {
        std::vector<Expr> k = expressions_arg(keys.ptr());
        return wrap_group_by(lazy_plan_copy(self.ptr()), std::move(k));
    }, "keys"_a.none(), nb::sig("def group_by(self, keys: Expr | str | typing.Iterable[Expr | str]) -> GroupBy"));
    // Groups by the time column truncated to a fixed width, so "250ms" becomes 250,000,000
    // nanoseconds. Unlike the plain builders, it raises engine errors from making the key
    // expression at once; they do not travel in a frame.
    cls.def("group_by_bar", [](nb::handle self, nb::handle time_col, nb::handle every) {
        std::string col = text_arg(time_col.ptr(), "time_col");
        std::string width = text_arg(every.ptr(), "every");
        auto ns = parse_duration_ns(width);
        if (!ns)
            raise_value_error("invalid duration: " + width + " (use e.g. \"250ms\", \"5m\", \"1h\", \"1d\")");
        LazyPlan plan = lazy_plan_copy(self.ptr());
        auto truncated = Expr::truncate(Expr::col(col), *ns);
        if (!truncated) raise_engine_error(truncated.error().to_engine());
        // Naming the truncated key after the source column lets the grouped result keep the name
        // the caller passed.
        auto key = Expr::alias(std::move(*truncated), col);
        if (!key) raise_engine_error(key.error().to_engine());
        std::vector<Expr> keys;
        keys.push_back(std::move(*key));
        return wrap_group_by(std::move(plan), std::move(keys));
    }, "time_col"_a.none(), "every"_a.none(), nb::sig("def group_by_bar(self, time_col: str, every: str) -> GroupBy"));

// Defines one equi-style join method per use; only the JoinKind differs. Both arguments are
// converted before any plan is copied. The two plans are copied one after the other, so two
// payload locks are never held together and a frame can be joined to itself.
#define DV_JOIN_METHOD(name, kind)                                                                              \
    cls.def(#name, [](nb::handle self, nb::handle other, nb::handle on) {                                       \
        PyObject* right = lazy_frame_arg(other, "other");                                                       \
        std::vector<NamePair> pairs = noted("on", [&] { return pair_list_of(on.ptr()); });                      \
        LazyPlan l = lazy_plan_copy(self.ptr());                                                                \
        LazyPlan r = lazy_plan_copy(right);                                                                     \
        return wrap_lazy_frame(LazyPlan::join(std::move(l), std::move(r), std::move(pairs), JoinKind::kind));   \
    }, "other"_a.none(), "on"_a.none(),                                                                         \
       nb::sig("def " #name "(self, other: LazyFrame, on: typing.Sequence[tuple[str, str]]) -> LazyFrame"));
    DV_JOIN_METHOD(inner_join, Inner)
    DV_JOIN_METHOD(left_join, Left)
    DV_JOIN_METHOD(semi_join, Semi)
    DV_JOIN_METHOD(anti_join, Anti)
#undef DV_JOIN_METHOD

    cls.def("join_asof", [](nb::handle self, nb::handle other, nb::handle on, nb::handle by, nb::handle strategy,
                            nb::handle tolerance) {
        PyObject* right = lazy_frame_arg(other, "other");
        NamePair on_pair = noted("on", [&] { return text_pair_of(on.ptr()); });
        std::vector<NamePair> by_pairs;
        // Leaving out `by` passes the default empty list, which gives no pairs. That list object
        // is shared between calls, and it is only read here.
        if (by.is_valid()) by_pairs = noted("by", [&] { return pair_list_of(by.ptr()); });
        std::string strat = text_arg(strategy.ptr(), "strategy");
        // Stays unset until the chain below picks a value; the last branch has to throw, so the
        // join never sees it unset.
        AsofStrategy s;
        if (strat == "backward") s = AsofStrategy::Backward;
        else if (strat == "forward") s = AsofStrategy::Forward;
        else if (strat == "nearest") s = AsofStrategy::Nearest;
        else raise_value_error("join_asof: strategy must be 'backward', 'forward', or 'nearest', got " + strat);
        // The left plan is copied before the tolerance is read, because the kind of its key column
        // decides which form of tolerance is accepted.
        LazyPlan l = lazy_plan_copy(self.ptr());
        std::optional<int64_t> tol;
        if (!tolerance.is_none()) {
            // With a tolerance the left schema is needed now, so an error already carried by the
            // left plan is raised here. Without one this block is skipped and the error stays in
            // the plan handed to the builder.
            if (l.is_error()) raise_engine_error(l.error());
            auto schema = plan_schema(l.plan());
            if (!schema) raise_engine_error(schema.error().to_engine());
            // The first name of the pair is looked up in the left frame's schema; the right-hand
            // column is not checked here.
            const SchemaEntry* key = schema->find(on_pair.first);
            if (!key) raise_engine_error(EngineError::schema("join_asof: no column " + on_pair.first));
            // The form must match the key: "250ms" on a Timestamp key gives 250,000,000
            // nanoseconds, and 5 on an Int key gives 5. An int on a Timestamp key or a string on
            // an Int key raises a ValueError.
            if (PyUnicode_Check(tolerance.ptr())) {
                if (key->kind != Kind::Timestamp)
                    raise_value_error("join_asof: a duration-string tolerance requires a Timestamp on-key");
                std::string text = text_of(tolerance.ptr());
                auto ns = parse_duration_ns(text);
                if (!ns) raise_value_error("join_asof: invalid duration " + text);
                tol = *ns;
            } else if (PyObject* idx = PyNumber_Index(tolerance.ptr())) {
                long long v = PyLong_AsLongLong(idx);
                Py_DECREF(idx);
                // -1 is both a real value and the failure mark, so the pending error decides. A
                // number too large for 64 bits ends here, while a real -1 goes on and fails the
                // positive check below.
                if (v == -1 && PyErr_Occurred()) {
                    PyErr_Clear();
                    raise_value_error("join_asof: tolerance must be a duration string or an int");
                }
                if (key->kind != Kind::Int)
                    raise_value_error("join_asof: an integer tolerance requires an Int on-key");
                tol = int64_t(v);
            } else {
                // The failed index call left a TypeError pending, which is cleared so that the
                // ValueError takes its place.
                PyErr_Clear();
                raise_value_error("join_asof: tolerance must be a duration string or an int");
            }
            // Applies to both forms, so zero is refused as well as negative values.
            if (*tol <= 0) raise_value_error("join_asof: tolerance must be positive");
        }
        LazyPlan r = lazy_plan_copy(right);
        return wrap_lazy_frame(
            LazyPlan::join_asof(std::move(l), std::move(r), std::move(on_pair), std::move(by_pairs), s, tol));
    }, "other"_a.none(), "on"_a.none(), "by"_a.none() = nb::list(), nb::kw_only(), "strategy"_a.none() = "backward",
       "tolerance"_a.none() = nb::none(),
       // `by` defaults to no pairs and `strategy` to "backward"; the text
       // signature shows both as `...`, and the stubs follow it.
       nb::sig("def join_asof(self, other: LazyFrame, on: tuple[str, str], by: typing.Sequence[tuple[str, str]] = "
               "..., *, strategy: str = ..., tolerance: str | int | None = None) -> LazyFrame"));
}

}  // namespace

// The type is a precondition checked by assertion, not reported as a Python TypeError. Objects
// from user arguments go through a check such as lazy_frame_arg first.
PyLazyFrame& lazy_frame_of(PyObject* obj) {
    DV_ASSERT_MSG(nb::isinstance<PyLazyFrame>(obj), "the object is a LazyFrame");
    return *nb::inst_ptr<PyLazyFrame>(obj);
}

// The returned copy is made before the guard is destroyed, so it is complete when the lock is
// released. Callers then work on it without holding the lock.
LazyPlan lazy_plan_copy(PyObject* lazy_frame) {
    PyLazyFrame& lf = lazy_frame_of(lazy_frame);
    PayloadGuard guard(lf.lock);
    return lf.plan;
}

// Python takes ownership of the new object and deletes it with its last reference. A plan that
// carries an error is wrapped like any other.
nb::object wrap_lazy_frame(LazyPlan plan) {
    return nb::cast(new PyLazyFrame(std::move(plan)), nb::rv_policy::take_ownership);
}

// Copies one plan per entry in the given order, so a frame listed twice gives two copies. Each
// lock is released before the next is taken.
std::vector<LazyPlan> collect_lazy_plans(const std::vector<PyObject*>& frames) {
    std::vector<LazyPlan> out;
    out.reserve(frames.size());
    for (PyObject* f : frames) out.push_back(lazy_plan_copy(f));
    return out;
}

void register_lazy_frame_class(nb::module_& m) {
    // The class is created once per process; a later execution of the module adds the same type
    // again. The handle does no reference counting of its own, so the inc_ref below is what keeps
    // the type alive.
    static nb::handle type;
    if (!type) {
        nb::class_<PyLazyFrame> cls(m, "LazyFrame");
        define_run_methods(cls);
        define_builders(cls);
        type = cls.inc_ref();
    }
    module_add(m.ptr(), "LazyFrame", type.ptr());
}

}  // namespace dravik
