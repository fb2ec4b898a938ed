// The CSV entries of the module: the options of `scan_csv` (and the kind
// overrides they carry), the function itself, and the `DataFrame.write_csv`
// method. Reading the schema keeps the interpreter lock; writing a file
// releases it.
#include <nanobind/nanobind.h>

#include "binding.h"
#include "convert.h"
#include "frames.h"
#include "io/csv/csv.h"

namespace dravik {

namespace {

using namespace nb::literals;

// (column name, kind) for every item of `kind_overrides.items()`, in order,
// duplicates kept.
std::vector<std::pair<std::string, Kind>> collect_kind_overrides(PyObject* iterator) {
    std::vector<std::pair<std::string, Kind>> out;
    out.reserve(4);
    // `owned` frees the item on each way out of the loop body, including a pair that is malformed
    // or an unknown kind name that raises.
    while (PyObject* item = PyIter_Next(iterator)) {
        nb::object owned = nb::steal(item);
        auto [name, kind_name] = text_pair_of(item);
        Kind kind = parse_kind_name(kind_name);
        out.emplace_back(std::move(name), kind);
    }
    // The loop also ends when the iterator raises, so the error is checked before the list is
    // taken as complete.
    if (PyErr_Occurred()) throw_pending();
    return out;
}

}  // namespace

// Both CSV functions build their options here, so they accept the same values. It calls into
// Python and needs the interpreter lock.
CsvOptions csv_options_from_args(const std::string& delimiter, bool has_header, uint64_t infer_rows,
                                 PyObject* kind_overrides) {
    // The size counts bytes, not characters: a tab passes, while an empty text or "é", two bytes
    // in UTF-8, is refused.
    if (delimiter.size() != 1) raise_type_error("delimiter must be exactly one byte");
    CsvOptions o;
    o.delimiter = uint8_t(delimiter[0]);
    o.has_header = has_header;
    o.infer_rows = infer_rows;
    // A null pointer and None both mean no overrides. Anything else needs only an `items` method,
    // so mappings other than dict work too.
    if (kind_overrides && kind_overrides != Py_None) {
        nb::object items = nb::steal(PyObject_CallMethod(kind_overrides, "items", nullptr));
        if (!items.is_valid()) throw_pending();
        nb::object it = nb::steal(PyObject_GetIter(items.ptr()));
        if (!it.is_valid()) throw_pending();
        o.kind_overrides = collect_kind_overrides(it.ptr());
    }
    return o;
}

void register_csv_functions(nb::module_& m) {
    // The parameters are bare handles that admit None, so nanobind lets any object through and the
    // `*_arg` helpers do the checking with the parameter's name. The explicit signature gives the
    // stubs the real types.
    m.def("scan_csv", [](nb::handle path, nb::handle delimiter, nb::handle has_header, nb::handle infer_rows,
                         nb::handle kind_overrides) {
        std::string p = text_arg(path.ptr(), "path");
        std::string d = text_arg(delimiter.ptr(), "delimiter");
        bool h = bool_arg(has_header.ptr(), "has_header");
        uint64_t n = u64_arg(infer_rows.ptr(), "infer_rows");
        CsvOptions o = csv_options_from_args(d, h, n, kind_overrides.ptr());
        return wrap_lazy_frame(Plan::scan_csv(p, std::move(o)));
    }, "path"_a.none(), nb::kw_only(), "delimiter"_a.none() = ",", "has_header"_a.none() = true,
       "infer_rows"_a.none() = 1024, "kind_overrides"_a.none() = nb::none(),
       nb::sig("def scan_csv(path: str, *, delimiter: str = \",\", has_header: bool = True, infer_rows: int = 1024, "
               "kind_overrides: typing.Mapping[str, str] | None = None) -> LazyFrame"));
    module_add(m.ptr(), "scan_csv", m.attr("scan_csv").ptr());

    m.def("csv_to_native", [](nb::handle src, nb::handle dst, nb::handle delimiter, nb::handle has_header,
                              nb::handle infer_rows, nb::handle kind_overrides) {
        std::string s = text_arg(src.ptr(), "src");
        std::string t = text_arg(dst.ptr(), "dst");
        std::string d = text_arg(delimiter.ptr(), "delimiter");
        bool h = bool_arg(has_header.ptr(), "has_header");
        uint64_t n = u64_arg(infer_rows.ptr(), "infer_rows");
        CsvOptions o = csv_options_from_args(d, h, n, kind_overrides.ptr());
        // Declared outside the block so that the outcome survives it. The error is raised only
        // after the block has taken the interpreter lock back, since raising touches Python state.
        Result<void> r;
        {
            // All arguments are plain C++ values by now; nothing inside this block may touch a
            // Python object.
            nb::gil_scoped_release unlocked;
            QueryCtx ctx;
            r = convert_csv_to_native(s, t, o, ctx);
        }
        if (!r) raise_engine_error(r.error());
    }, "src"_a.none(), "dst"_a.none(), nb::kw_only(), "delimiter"_a.none() = ",", "has_header"_a.none() = true,
       "infer_rows"_a.none() = 1024, "kind_overrides"_a.none() = nb::none(),
       nb::sig("def csv_to_native(src: str, dst: str, *, delimiter: str = \",\", has_header: bool = True, "
               "infer_rows: int = 1024, kind_overrides: typing.Mapping[str, str] | None = None) -> None"));
    module_add(m.ptr(), "csv_to_native", m.attr("csv_to_native").ptr());
}

void define_csv_frame_methods(nb::class_<PyDataFrame>& cls) {
    cls.def("write_csv", [](nb::handle self, nb::handle path) {
        std::string p = text_arg(path.ptr(), "path");
        // Taken while the lock is still held, because it reads the Python object; the unlocked
        // block then works from this reference and the path alone.
        CellRef table = frame_table_ref(self.ptr());
        Result<void> r;
        {
            nb::gil_scoped_release unlocked;
            r = write_csv(table.get(), p);
            // Dropped inside the block so that, if this is the last reference, freeing the table
            // does not hold up other Python threads.
            table.reset();
        }
        if (!r) raise_engine_error(r.error());
    }, "path"_a.none(), nb::sig("def write_csv(self, path: str) -> None"));
}

}  // namespace dravik
