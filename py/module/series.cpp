// The Python class `Series`: seven static constructors that turn a Python
// collection into an engine column, and the readers `to_list`, `__repr__`,
// `__len__`, `name` and `dtype`. Readers hold the payload lock only to copy
// the (name, column) pair; Python objects are made after it is released.

#include "series.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "columns.h"
#include "convert.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

using namespace nb::literals;

// The (name, column) pair copied out under the lock: the column by shared reference.
NamedColumn snapshot(PyObject* self) {
    PySeries& s = series_of(self);
    PayloadGuard guard(s.lock);
    // The returned pair is built before the guard is destroyed, so name and column come from the
    // same locked state.
    return {s.name, s.column};
}

// The sequence-based constructors: a str is refused, the rest must be a
// sequence; every element goes through `conv` and None is a missing entry.
// Every failure carries the note naming `values`.
template <class Entry, class Conv>
std::vector<Entry> gather_sequence(PyObject* values, Entry missing, Conv conv) {
    std::vector<Entry> out;
    try {
        check_sequence(values);
        Py_ssize_t n = PyObject_Length(values);
        if (n < 0)
            PyErr_Clear();  // the length only sizes the list in advance
        else
            out.reserve(size_t(n));
        // Elements are read through the iterator and not by index, so the length above is just a
        // hint and a wrong one does no harm.
        nb::object it = nb::steal(PyObject_GetIter(values));
        if (!it.is_valid()) throw_pending();
        while (PyObject* item = PyIter_Next(it.ptr())) {
            // Takes over the new reference from PyIter_Next, so the item is released even when
            // conv throws.
            nb::object owned = nb::steal(item);
            out.push_back(item == Py_None ? missing : conv(item));
        }
        // PyIter_Next returns null both at the end and on failure; the pending exception is what
        // tells the two apart.
        if (PyErr_Occurred()) throw_pending();
    } catch (nb::python_error& e) {
        // Puts the caught exception back as the pending one, so that throw_pending_noted can
        // attach its note to it and throw it again.
        e.restore();
        throw_pending_noted("values");
    }
    return out;
}

// The iterable-based constructors (date, timestamp): errors carry no note.
template <class Conv>
std::vector<OptionalInt> gather_iterable(PyObject* values, Conv conv) {
    // There is no sequence check or length query, so generators and other one-pass iterables work.
    // None becomes an entry with the presence flag 0.
    std::vector<OptionalInt> out;
    nb::object it = nb::steal(PyObject_GetIter(values));
    if (!it.is_valid()) throw_pending();
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object owned = nb::steal(item);
        out.push_back(item == Py_None ? OptionalInt{0, 0} : OptionalInt{1, conv(item)});
    }
    if (PyErr_Occurred()) throw_pending();
    return out;
}

int64_t date_element(PyObject* item) {
    // datetime.datetime is a subclass of datetime.date, so it has to be ruled out first; the date
    // test alone would accept it. A negative result means that the instance check itself raised.
    int r = PyObject_IsInstance(item, datetime_type());
    if (r < 0) throw_pending();
    if (r) raise_type_error("Series.date takes datetime.date values or None; got datetime.datetime");
    r = PyObject_IsInstance(item, date_type());
    if (r < 0) throw_pending();
    if (!r) raise_type_error("Series.date takes datetime.date values or None");
    return date_to_days(item);
}

int64_t timestamp_element(PyObject* item) {
    // A plain datetime.date is not a datetime.datetime and is refused here, just as Series.date
    // refuses the reverse.
    int r = PyObject_IsInstance(item, datetime_type());
    if (r < 0) throw_pending();
    if (!r) raise_type_error("Series.timestamp takes datetime.datetime values or None");
    return datetime_to_ns(item);
}

OptionalInt int_entry(PyObject* item) { return OptionalInt{1, i64_of(item)}; }

// Common last step of the constructors. The builder's parameter type fixes Entry, so gathered
// entries of one type cannot be handed to a builder for another.
template <class Entry>
nb::object build(NamedColumn (*builder)(std::string_view, const std::vector<Entry>&), const std::string& name,
                 const std::vector<Entry>& entries) {
    auto [n, column] = builder(name, entries);
    return wrap_series(std::move(n), std::move(column));
}

// Turns one extracted entry into a Python object, with None for a missing one. Integers and floats
// carry a presence flag, whereas booleans mark absence with a reserved value that must be tested
// before the comparison with 1.
template <class T>
nb::object element(const T& e) {
    if constexpr (std::is_same_v<T, OptionalInt>)
        return e.present() ? nb::object(nb::int_(e.value)) : nb::none();
    else if constexpr (std::is_same_v<T, OptionalFloat>)
        return e.present() ? nb::object(nb::float_(e.value)) : nb::none();
    else if constexpr (std::is_same_v<T, OptionalBool>)
        return e == OPTIONAL_BOOL_MISSING ? nb::none() : nb::object(nb::bool_(e == 1));
    else
        return e ? nb::object(nb::str(e->data(), e->size())) : nb::none();
}

// A new list with one element per extracted entry, sized up front.
template <class T>
nb::object checked_list(Result<std::vector<T>> r) {
    if (!r) raise_engine_error(r.error());
    // PyList_New leaves the slots null until they are set. If an element fails to convert, the
    // list is released with the remaining slots still null, which CPython permits.
    nb::object out = nb::steal(PyList_New(Py_ssize_t(r->size())));
    if (!out.is_valid()) throw_pending();
    // PyList_SET_ITEM steals a reference, so release() gives up ownership; without it the element
    // would be released twice.
    for (size_t i = 0; i < r->size(); ++i) PyList_SET_ITEM(out.ptr(), Py_ssize_t(i), element((*r)[i]).release().ptr());
    return out;
}

}  // namespace

// One Python element per lane: temporal kinds come out as their integer counts.
nb::object column_to_pylist(const CellRef& column) {
    switch (kind_from_byte(column->kind)) {
        case Kind::Bool: return checked_list(bool_options_from_column(column));
        case Kind::Int: return checked_list(int_options_from_column(column));
        case Kind::Float: return checked_list(float_options_from_column(column));
        case Kind::Str: return checked_list(str_options_from_column(column));
        case Kind::Date: return checked_list(date_options_from_column(column));
        case Kind::Timestamp: return checked_list(timestamp_options_from_column(column));
        case Kind::Time: return checked_list(time_options_from_column(column));
        case Kind::Table: raise_type_error("table-valued Series are not supported");
    }
    // Every case above returns or raises, so control arrives here only with a value outside the
    // enumeration.
    stop_unreachable("valid kind");
}


// The type is asserted, not reported as a Python error, so callers must pass a real Series. The
// reference points into the Python object and is valid only while that object is alive.
PySeries& series_of(PyObject* obj) {
    DV_ASSERT_MSG(nb::isinstance<PySeries>(obj), "the object is a Series");
    return *nb::inst_ptr<PySeries>(obj);
}

nb::object wrap_series(std::string name, CellRef column) {
    // With take_ownership the Python wrapper deletes this heap object when it is itself destroyed.
    return nb::cast(new PySeries(std::move(name), std::move(column)), nb::rv_policy::take_ownership);
}

void register_series_class(nb::module_& m) {
    // The class object is made once per process.
    static nb::handle type;
    // Later calls skip the definition and add the same class object to the given module, so Series
    // is one type in all of them.
    if (!type) {
        nb::class_<PySeries> cls(m, "Series");
        // Marking the arguments as none() lets a Python None reach the body, where the checks for
        // name and values deal with it, instead of being rejected by nanobind's dispatcher.
        cls.def_static("int", [](nb::handle name, nb::handle values) {
            std::string n = text_arg(name.ptr(), "name");
            auto entries = gather_sequence<OptionalInt>(values.ptr(), OptionalInt{0, 0}, int_entry);
            return build(int_column_from_options, n, entries);
        }, nb::arg("name").none(), nb::arg("values").none(),
           nb::sig("def int(name: builtins.str, values: typing.Sequence[builtins.int | None]) -> Series"));
        cls.def_static("float", [](nb::handle name, nb::handle values) {
            std::string n = text_arg(name.ptr(), "name");
            auto entries = gather_sequence<OptionalFloat>(values.ptr(), OptionalFloat{0, 0.0},
                                                          [](PyObject* v) { return OptionalFloat{1, f64_of(v)}; });
            return build(float_column_from_options, n, entries);
        }, nb::arg("name").none(), nb::arg("values").none(),
           nb::sig("def float(name: builtins.str, values: typing.Sequence[builtins.float | None]) -> Series"));
        cls.def_static("bool", [](nb::handle name, nb::handle values) {
            // The name is checked before the values are read, so a bad name fails without
            // consuming any of them.
            std::string n = text_arg(name.ptr(), "name");
            // OptionalBool has no separate flag: a missing entry is the reserved value, and a
            // present one is the converted boolean.
            auto entries = gather_sequence<OptionalBool>(values.ptr(), OPTIONAL_BOOL_MISSING,
                                                         [](PyObject* v) { return OptionalBool(bool_of(v)); });
            return build(bool_column_from_options, n, entries);
        }, nb::arg("name").none(), nb::arg("values").none(),
           nb::sig("def bool(name: builtins.str, values: typing.Sequence[builtins.bool | None]) -> Series"));
        cls.def_static("string", [](nb::handle name, nb::handle values) {
            std::string n = text_arg(name.ptr(), "name");
            // Entries point into each str's own UTF-8 buffer; the objects are
            // kept alive until the column is built, so no text is copied twice.
            std::vector<nb::object> keep;
            auto entries = gather_sequence<OptionalStr>(values.ptr(), OptionalStr{nullptr, 0}, [&](PyObject* v) {
                if (!PyUnicode_Check(v)) raise_not_instance(v, "str");
                Py_ssize_t len = 0;
                // The buffer is cached inside the str object and lives as long as it does. The
                // call fails for text that has no UTF-8 form, such as a lone surrogate.
                const char* s = PyUnicode_AsUTF8AndSize(v, &len);
                if (!s) throw_pending();
                // Needed because the sequence's iterator may create items on the fly; without this
                // reference such a str would be freed after its turn and its entry would dangle.
                keep.push_back(nb::borrow(v));
                return OptionalStr{s, uint64_t(len)};
            });
            return build(str_column_from_options, n, entries);
        }, nb::arg("name").none(), nb::arg("values").none(),
           nb::sig("def string(name: builtins.str, values: typing.Sequence[builtins.str | None]) -> Series"));
        cls.def_static("time", [](nb::handle name, nb::handle values) {
            std::string n = text_arg(name.ptr(), "name");
            // Times are given as integers and share int_entry with Series.int; only the builder
            // differs.
            auto entries = gather_sequence<OptionalInt>(values.ptr(), OptionalInt{0, 0}, int_entry);
            return build(time_column_from_options, n, entries);
        }, nb::arg("name").none(), nb::arg("values").none(),
           nb::sig("def time(name: builtins.str, values: typing.Sequence[builtins.int | None]) -> Series"));
        cls.def_static("date", [](nb::handle name, nb::handle values) {
            std::string n = text_arg(name.ptr(), "name");
            auto entries = gather_iterable(values.ptr(), date_element);
            return build(date_column_from_options, n, entries);
        }, nb::arg("name").none(), nb::arg("values").none(),
           nb::sig("def date(name: builtins.str, values: typing.Iterable[datetime.date | None]) -> Series"));
        cls.def_static("timestamp", [](nb::handle name, nb::handle values) {
            std::string n = text_arg(name.ptr(), "name");
            auto entries = gather_iterable(values.ptr(), timestamp_element);
            return build(timestamp_column_from_options, n, entries);
        }, nb::arg("name").none(), nb::arg("values").none(),
           nb::sig("def timestamp(name: builtins.str, values: typing.Iterable[datetime.datetime | None]) -> Series"));

        // The snapshot keeps its own reference to the column, so the conversion runs without the
        // lock.
        cls.def("to_list", [](nb::handle self) { return column_to_pylist(snapshot(self.ptr()).second); },
                nb::sig("def to_list(self) -> list[typing.Any]"));
        cls.def("__len__", [](nb::handle self) {
            uint64_t n = snapshot(self.ptr()).second->lanes;
            // Lanes are counted in 64 unsigned bits but Python lengths are signed, so a larger
            // count raises OverflowError instead of turning negative in the cast.
            if (n > uint64_t(PY_SSIZE_T_MAX)) raise_error(PyExc_OverflowError, "Series length does not fit");
            return Py_ssize_t(n);
        }, nb::sig("def __len__(self) -> builtins.int"));
        cls.def("__repr__", [](nb::handle self) {
            // Name, dtype and length all come from one snapshot, so they describe the same state.
            auto [name, column] = snapshot(self.ptr());
            return "Series(name=" + debug_quoted(name) + ", dtype=" +
                   debug_quoted(dtype_name(column->kind_enum())) + ", len=" + std::to_string(column->lanes) + ")";
        }, nb::sig("def __repr__(self) -> builtins.str"));
        cls.def_prop_ro("name", [](nb::handle self) { return snapshot(self.ptr()).first; },
                        nb::for_getter(nb::sig("def name(self) -> builtins.str")));
        cls.def_prop_ro("dtype", [](nb::handle self) {
            return std::string(dtype_name(snapshot(self.ptr()).second->kind_enum()));
        }, nb::for_getter(nb::sig("def dtype(self) -> builtins.str")));
        // The extra reference is never given back, which keeps the class alive for the static
        // handle after cls goes out of scope.
        type = cls.inc_ref();
    }
    module_add(m.ptr(), "Series", type.ptr());
}

}  // namespace dravik
