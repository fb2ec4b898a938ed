// The Python class `DataFrame`: construction from Series, the accessors and
// the export to Python lists, the eager head/tail/drop_nulls through the lazy
// path, the in-place mutations and the derived frames (unique, pivot). Each
// method converts its arguments first, holds the frame's lock only around
// engine work, and makes Python objects after releasing it.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "alloc/release.h"
#include "arrow.h"
#include "convert.h"
#include "frames.h"
#include "kernels/table.h"
#include "mutate/mutate.h"
#include "runtime/host.h"
#include "runtime/stop.h"
#include "series.h"

namespace dravik {

namespace {

using namespace nb::literals;

// Overload for engine calls that yield no value: the template in `frames.h` moves a value out of
// the result, and a void result has none. Call it after the guard's scope has ended, since raising
// creates a Python exception.
void unwrap(Result<void> r) {
    if (!r) raise_engine_error(r.error());
}

std::vector<PyObject*> series_list_arg(PyObject* columns) {
    return noted("columns", [&] {
        check_sequence(columns);
        std::vector<PyObject*> out;
        Py_ssize_t n = PyObject_Length(columns);
        // The length is just a hint for `reserve`. When the object can't report one, the error is
        // cleared and the loop below finds the real count. Casting -1 to `size_t` would ask for an
        // enormous allocation instead.
        if (n < 0)
            PyErr_Clear();
        else
            out.reserve(size_t(n));
        nb::object it = nb::steal(PyObject_GetIter(columns));
        if (!it.is_valid()) throw_pending();
        // The items stay alive through the sequence, which the caller holds.
        std::vector<nb::object> keep;
        while (PyObject* item = PyIter_Next(it.ptr())) {
            // Take the new reference before the type check, so that a rejected item is released
            // when the exception leaves the loop.
            nb::object owned = nb::steal(item);
            if (!nb::isinstance<PySeries>(item)) raise_not_instance(item, "Series");
            out.push_back(item);
            keep.push_back(std::move(owned));
        }
        // `PyIter_Next` returns null both at the end and on an error, so the pending exception is
        // what tells a finished list from a broken iteration.
        if (PyErr_Occurred()) throw_pending();
        return out;
    });
}

// An optional subset: None means absent; a str is refused.
std::optional<std::vector<std::string>> subset_arg(PyObject* subset) {
    // None and an empty sequence stay distinct: None gives no value, while `[]` gives a present
    // but empty list. `unique` passes that difference on to the engine, and `drop_nulls` rejects
    // the empty list.
    if (subset == Py_None) return std::nullopt;
    return noted("subset", [&] { return text_list_of(subset); });
}

// Runs a plan over a resident table with the frame's lock held.
nb::object collect_over(PyDataFrame& df, auto build) {
    // `build` receives the plan over this table and returns the plan to collect. The lambda exists
    // to bound the guard: it hands back the result, error included, so that raising or wrapping
    // happens after the lock is released.
    Result<CellRef> r = [&] {
        PayloadGuard guard(df.lock);
        return LazyPlan::collect(build(frame_plan(Frame(df.frame.table))));
    }();
    return wrap_data_frame(unwrap(std::move(r)));
}

// Expresses both ends of the frame as a slice. `head` passes offset 0 and `n` as given, without
// reading the row count; `tail` has to read it to work out where the slice starts.
nb::object head_or_tail(nb::handle self, nb::handle n_arg, bool tail) {
    uint64_t n = u64_arg(n_arg.ptr(), "n");
    PyDataFrame& df = data_frame_of(self.ptr());
    uint64_t offset = 0, len = n;
    if (tail) {
        uint64_t rows;
        {
            // This guard has its own block because `collect_over` takes the same lock again below.
            PayloadGuard guard(df.lock);
            rows = df.frame.table->lanes;
        }
        // Clamp before subtracting, because the values are unsigned. With 10 rows and n = 3 the
        // slice is offset 7, length 3; with 3 rows and n = 5 it is offset 0, length 3, where a
        // plain `rows - n` would wrap to a huge offset.
        len = std::min(rows, n);
        offset = rows - len;
    }
    return collect_over(df, [&](LazyPlan p) { return LazyPlan::slice(std::move(p), offset, len); });
}

// Checks the class before `frame_table_ref` treats the object as a frame. The raise goes through
// `noted` so that the error names the parameter.
void other_frame_arg(nb::handle other) {
    if (!nb::isinstance<PyDataFrame>(other))
        noted("other", [&]() -> int { raise_not_instance(other.ptr(), "DataFrame"); });
}

std::vector<std::string> on_arg(PyObject* on) {
    // A lone str is one key, so "id" becomes the list {"id"}. It has to be caught here because
    // `text_list_of` refuses a str.
    if (PyUnicode_Check(on)) return {text_of(on)};
    return text_list_of(on);
}

void define_accessors(nb::class_<PyDataFrame>& cls) {
    cls.def("__init__", [](PyDataFrame* self, nb::handle columns) {
        std::vector<PyObject*> series = series_list_arg(columns.ptr());
        Frame f = unwrap(table_from_named(collect_series_columns(series)));
        // nanobind passes uninitialised storage to `__init__`, so the object is built in place.
        // This is the last step: if a conversion or the table build fails earlier, no half-made
        // frame exists.
        new (self) PyDataFrame(std::move(f));
    }, nb::arg("columns").none(), nb::sig("def __init__(self, columns: typing.Sequence[Series]) -> None"));

    cls.def_prop_ro("columns", [](nb::handle self) {
        PyDataFrame& df = data_frame_of(self.ptr());
        std::vector<std::string> names;
        {
            PayloadGuard guard(df.lock);
            // The names are copied out as C++ strings under the lock; nanobind turns the returned
            // vector into a Python list after the guard is gone.
            names = table_column_names(df.frame.table.get());
        }
        return names;
    }, nb::for_getter(nb::sig("def columns(self) -> list[str]")));

    cls.def_prop_ro("shape", [](nb::handle self) {
        PyDataFrame& df = data_frame_of(self.ptr());
        uint64_t rows, cols;
        {
            PayloadGuard guard(df.lock);
            DV_ASSERT_MSG(df.frame.table->enc() == Encoding::Directory, "a frame's table is a Directory cell");
            // `lanes` of the table cell is the frame's row count, the same value `tail` uses. Both
            // numbers are read under one guard, so they describe the same state of the frame.
            rows = df.frame.table->lanes;
            cols = table_column_count(df.frame.table.get());
        }
        return nb::make_tuple(rows, cols);
    }, nb::for_getter(nb::sig("def shape(self) -> tuple[int, int]")));

    cls.def("column", [](nb::handle self, nb::handle name) {
        std::string n = text_arg(name.ptr(), "name");
        PyDataFrame& df = data_frame_of(self.ptr());
        Result<NamedCell> found = [&] {
            PayloadGuard guard(df.lock);
            return column_by_name(df.frame.table.get(), n);
        }();
        NamedCell c = unwrap(std::move(found));
        return wrap_series(std::move(c.first), std::move(c.second));
    }, "name"_a.none(), nb::sig("def column(self, name: str) -> Series"));

    // `.none()` lets an explicit None through nanobind's argument matching, so that `u64_arg`
    // deals with it and knows the parameter name. The other parameters marked this way work alike.
    cls.def("head", [](nb::handle self, nb::handle n) { return head_or_tail(self, n, false); },
            "n"_a.none() = 5, nb::sig("def head(self, n: int = 5) -> DataFrame"),
            "Eager `head`: first n rows; routes through the lazy path and collects immediately.");
    cls.def("tail", [](nb::handle self, nb::handle n) { return head_or_tail(self, n, true); },
            "n"_a.none() = 5, nb::sig("def tail(self, n: int = 5) -> DataFrame"),
            "Eager `tail`: last n rows; routes through the lazy path and collects immediately.");

    cls.def("lazy", [](nb::handle self) {
        PyDataFrame& df = data_frame_of(self.ptr());
        LazyPlan plan = [&] {
            PayloadGuard guard(df.lock);
            return frame_plan(Frame(df.frame.table));
        }();
        return wrap_lazy_frame(std::move(plan));
    }, nb::sig("def lazy(self) -> LazyFrame"));

    cls.def("to_dict", [](nb::handle self) {
        // The table is taken under the lock; the Python lists are made after.
        CellRef table = frame_table_ref(self.ptr());
        // The local reference keeps the table alive while the lists are built, even if the frame
        // is changed or dropped meanwhile.
        nb::dict out;
        for (const std::string& name : table_column_names(table.get())) {
            NamedCell c = unwrap(column_by_name(table.get(), name));
            out[nb::str(name.data(), name.size())] = column_to_pylist(c.second);
        }
        return out;
    }, nb::sig("def to_dict(self) -> dict[str, list[typing.Any]]"));

    cls.def("__str__", [](nb::handle self) { return frame_text(self.ptr()); }, nb::sig("def __str__(self) -> str"));
    cls.def("__repr__", [](nb::handle self) { return frame_text(self.ptr()); }, nb::sig("def __repr__(self) -> str"));
}

void define_mutations(nb::class_<PyDataFrame>& cls) {
    cls.def("append", [](nb::handle self, nb::handle other) {
        // The other frame's table is taken under its own lock, released before
        // this frame's lock is taken: `df.append(df)` cannot deadlock.
        other_frame_arg(other);
        CellRef theirs = frame_table_ref(other.ptr());
        PyDataFrame& df = data_frame_of(self.ptr());
        Result<void> r = [&] {
            PayloadGuard guard(df.lock);
            // For `df.append(df)`, `theirs` is a second reference to the very table being appended
            // to, so the engine sees a shared table here.
            return append_frame(df.frame, Frame(std::move(theirs)));
        }();
        unwrap(std::move(r));
    }, "other"_a.none(), nb::sig("def append(self, other: DataFrame) -> None"),
       "Appends `other`'s rows in place. Schema must match exactly.");

    cls.def("delete", [](nb::handle self, nb::handle where) {
        Expr pred = into_expr(where.ptr());
        PyDataFrame& df = data_frame_of(self.ptr());
        Result<void> r = [&] {
            PayloadGuard guard(df.lock);
            return delete_where(df.frame, std::move(pred));
        }();
        unwrap(std::move(r));
    }, nb::kw_only(), "where"_a.none(), nb::sig("def delete(self, *, where: " DV_INTO_EXPR ") -> None"),
       "Deletes rows matching `where`, in place.");

    cls.def("update", [](nb::handle self, nb::handle where, nb::handle set) {
        // The dictionary calls below need a real dict (subclasses pass). On another type
        // `PyDict_Size` would return -1, which the `reserve` cast would turn into a huge count.
        if (!PyDict_Check(set.ptr())) noted("set", [&]() -> int { raise_not_instance(set.ptr(), "dict"); });
        Expr pred = into_expr(where.ptr());
        std::vector<std::pair<std::string, Expr>> pairs;
        // Read after `where` is converted, so a change made by that conversion is already counted;
        // the loop compares against this size.
        Py_ssize_t size = PyDict_Size(set.ptr());
        pairs.reserve(size_t(size));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(set.ptr(), &pos, &key, &value)) {
            // `PyDict_Next` lends its references. Converting the key or value may run Python code
            // that removes the entry, so both are held until the pair is stored.
            nb::object k = nb::borrow(key), v = nb::borrow(value);
            std::string name = text_of(k.ptr());
            Expr e = into_expr(v.ptr());
            // A conversion may run Python code that changes the dictionary.
            if (PyDict_Size(set.ptr()) != size)
                raise_error(PyExc_RuntimeError, "dictionary changed size during iteration");
            pairs.emplace_back(std::move(name), std::move(e));
        }
        PyDataFrame& df = data_frame_of(self.ptr());
        Result<void> r = [&] {
            PayloadGuard guard(df.lock);
            return update_where(df.frame, std::move(pred), std::move(pairs));
        }();
        unwrap(std::move(r));
    }, nb::kw_only(), "where"_a.none(), "set"_a.none(),
       nb::sig("def update(self, *, where: " DV_INTO_EXPR ", set: dict[str, " DV_INTO_EXPR "]) -> None"),
       "Sets `set` columns to their expressions' values on rows matching\n`where`, in place.");

    cls.def("upsert", [](nb::handle self, nb::handle other, nb::handle on) {
        // `on` is converted before `other` is checked, so when both are wrong the error about `on`
        // is the one raised.
        std::vector<std::string> keys = on_arg(on.ptr());
        other_frame_arg(other);
        CellRef theirs = frame_table_ref(other.ptr());
        PyDataFrame& df = data_frame_of(self.ptr());
        Result<void> r = [&] {
            PayloadGuard guard(df.lock);
            return upsert_frame(df.frame, Frame(std::move(theirs)), keys);
        }();
        unwrap(std::move(r));
    }, "other"_a.none(), "on"_a.none(),
       nb::sig("def upsert(self, other: DataFrame, on: str | typing.Sequence[str]) -> None"),
       "Eager merge by key: batch rows whose key exists replace the matching\nrows in place; unmatched batch rows append.");

    cls.def("unique", [](nb::handle self, nb::handle subset) {
        auto names = subset_arg(subset.ptr());
        PyDataFrame& df = data_frame_of(self.ptr());
        Result<Frame> r = [&] {
            PayloadGuard guard(df.lock);
            return unique_frame(df.frame, names);
        }();
        return wrap_data_frame(unwrap(std::move(r)));
    }, "subset"_a.none() = nb::none(),
       nb::sig("def unique(self, subset: typing.Sequence[str] | None = None) -> DataFrame"),
       "Distinct rows over `subset` (all columns when `None`); non-subset\ncolumns keep the first value seen for "
       "their key. Row order is\nunspecified.");

    cls.def("pivot", [](nb::handle self, nb::handle index, nb::handle columns, nb::handle values) {
        std::string i = text_arg(index.ptr(), "index");
        std::string c = text_arg(columns.ptr(), "columns");
        std::string v = text_arg(values.ptr(), "values");
        PyDataFrame& df = data_frame_of(self.ptr());
        Result<Frame> r = [&] {
            PayloadGuard guard(df.lock);
            return pivot_frame(df.frame.table, i, c, v);
        }();
        return wrap_data_frame(unwrap(std::move(r)));
    }, "index"_a.none(), "columns"_a.none(), "values"_a.none(),
       nb::sig("def pivot(self, index: str, columns: str, values: str) -> DataFrame"));

    cls.def("drop_nulls", [](nb::handle self, nb::handle subset) {
        PyDataFrame& df = data_frame_of(self.ptr());
        auto names = subset_arg(subset.ptr());
        // None becomes the full list of column names. The guard ends with this block, before
        // `collect_over` locks the frame again.
        if (!names) {
            PayloadGuard guard(df.lock);
            names = table_column_names(df.frame.table.get());
        }
        // Reached by `subset=[]`, and also by None on a frame without columns.
        if (names->empty()) raise_type_error("drop_nulls: subset must name at least one column");
        // The views point into the strings of `names`, which must stay alive and unchanged until
        // `collect_over` returns.
        std::vector<std::string_view> views(names->begin(), names->end());
        return collect_over(df, [&](LazyPlan p) { return LazyPlan::drop_nulls(std::move(p), views); });
    }, "subset"_a.none() = nb::none(),
       nb::sig("def drop_nulls(self, subset: typing.Sequence[str] | None = None) -> DataFrame"),
       "Eager `drop_nulls`: `None` drops rows with any null across all\ncolumns; routes through the lazy path and "
       "collects immediately.");

    // File methods (write_csv, write_native, append_native, read_native,
    // read_parquet) register here, after drop_nulls, with the storage readers
    // and writers.
    define_csv_frame_methods(cls);
    define_native_frame_methods(cls);
    define_parquet_frame_methods(cls);
    define_arrow_frame_methods(cls);
}

}  // namespace

PyDataFrame& data_frame_of(PyObject* obj) {
    // `inst_ptr` does no type check of its own, so callers must already know the class; `append`
    // and `upsert` run `other_frame_arg` on their second frame first.
    DV_ASSERT_MSG(nb::isinstance<PyDataFrame>(obj), "the object is a DataFrame");
    return *nb::inst_ptr<PyDataFrame>(obj);
}

CellRef frame_table_ref(PyObject* data_frame) {
    PyDataFrame& df = data_frame_of(data_frame);
    PayloadGuard guard(df.lock);
    // The returned reference is copied before the guard is destroyed, so the copy is made under
    // the lock.
    return df.frame.table;
}

PyDataFrame::~PyDataFrame() {
    // If a plan or another holder still shares the table, nothing is freed here: the member's
    // destructor just gives up this reference.
    if (!frame.table.is_unique()) return;
    const uint64_t workers = effective_workers();
    // With fewer than two workers there is nothing to split, and the ordinary member destructor
    // frees the table on this thread.
    if (workers < 2) return;
    // The last reference may go away on a thread that does not hold the interpreter lock, and
    // releasing a lock that isn't held is a fatal error in Python. When it is held, it is given up
    // so other Python threads can run during the drop, then retaken at the end of the block.
    if (PyGILState_Check()) {
        nb::gil_scoped_release unlocked;
        drop_in_parallel(std::move(frame.table), workers);
    } else {
        drop_in_parallel(std::move(frame.table), workers);
    }
}

nb::object wrap_data_frame(Frame frame) {
    // A frame can be neither copied nor moved, since its copy operations are deleted, so it is
    // built on the heap and the Python object takes over deleting it.
    return nb::cast(new PyDataFrame(std::move(frame)), nb::rv_policy::take_ownership);
}
nb::object wrap_data_frame(CellRef table) { return wrap_data_frame(Frame(std::move(table))); }

std::vector<NamedCell> collect_series_columns(const std::vector<PyObject*>& series) {
    std::vector<NamedCell> out;
    out.reserve(series.size());
    for (PyObject* s : series) {
        PySeries& ps = series_of(s);
        // One guard per pass, so two Series locks are not held together. A Series listed twice is
        // locked twice in turn, not nested.
        PayloadGuard guard(ps.lock);
        out.emplace_back(ps.name, ps.column);
    }
    return out;
}

std::vector<std::string> text_list_of(PyObject* obj) {
    // A str is itself a sequence of str, so without this test "ab" would be read as the two names
    // "a" and "b".
    if (PyUnicode_Check(obj)) raise_type_error("expected a sequence of str, not a str");
    check_sequence(obj);
    nb::object it = nb::steal(PyObject_GetIter(obj));
    if (!it.is_valid()) throw_pending();
    std::vector<std::string> out;
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object owned = nb::steal(item);
        // Order and duplicates are kept, and an empty sequence gives an empty list; callers that
        // need at least one name check for it themselves.
        out.push_back(text_of(item));
    }
    if (PyErr_Occurred()) throw_pending();
    return out;
}

void register_data_frame_class(nb::module_& m) {
    // The class is built once per process, and later module objects receive the same type, so
    // their frames share one class.
    static nb::handle type;
    if (!type) {
        nb::class_<PyDataFrame> cls(m, "DataFrame");
        define_accessors(cls);
        define_mutations(cls);
        // `nb::handle` owns nothing, and `cls` gives up its reference at the end of this block.
        // The extra reference, which is not released, keeps the static handle valid for later
        // calls.
        type = cls.inc_ref();
    }
    module_add(m.ptr(), "DataFrame", type.ptr());
}

}  // namespace dravik
