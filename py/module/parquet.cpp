// The columnar interchange entries of the module: `scan_parquet`, the static
// `DataFrame.read_parquet` (reading with the interpreter lock released), and
// the test hooks of `_dravik._testing` over the reader: the decoded footer,
// one chunk's pages as levels and PLAIN values, the dictionary entries, path
// summaries and the Snappy decoder.

#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "binding.h"
#include "frames.h"
#include "io/parquet/read.h"
#include "plan/plan.h"
#include "wait.h"
#include "io/parquet/dict.h"
#include "io/parquet/files.h"
#include "io/parquet/levels.h"
#include "io/parquet/page.h"
#include "io/parquet/plain.h"
#include "io/parquet/snappy.h"
#include "io/parquet/stats.h"

namespace dravik {

namespace {

// Unwraps an engine result for the bindings: a success is moved out to the caller, a failure goes
// to raise_engine_error. That call must not return, because the next line dereferences the result
// without another check.
template <class T>
T take(Result<T> r) {
    if (!r) raise_engine_error(r.error());
    return std::move(*r);
}

// Maps the statistic's active alternative to the matching Python type, with None for an absent
// value. Text is built from pointer and size, so a zero byte inside it does not cut it short.
nb::object stat_object(const std::optional<StatValue>& v) {
    if (!v) return nb::none();
    if (const auto* i = std::get_if<int64_t>(&v->v)) return nb::int_(*i);
    if (const auto* f = std::get_if<double>(&v->v)) return nb::float_(*f);
    return nb::str(std::get<std::string>(v->v).c_str(), std::get<std::string>(v->v).size());
}

// Keeps an absent value apart from an empty one: the first gives None, the second gives
// zero-length bytes.
nb::object opt_bytes(const std::optional<std::string>& b) {
    if (!b) return nb::none();
    return nb::bytes(b->data(), b->size());
}

template <class T>
nb::object opt_value(const std::optional<T>& v) {
    if (!v) return nb::none();
    return nb::cast(*v);
}

// Turns the parsed footer into plain Python containers: one dict per column schema, then one dict
// per row group holding its chunk dicts. The chunks keep their stored order, so position i in a
// group's "columns" belongs to entry i of the top-level "columns".
nb::dict footer_dict(const FileMeta& meta) {
    nb::list columns;
    for (const ColumnSchema& c : meta.columns) {
        nb::dict d;
        d["name"] = c.name;
        d["kind"] = std::string(kind_name(c.kind));
        d["physical_type"] = c.physical_type;
        d["nullable"] = c.nullable;
        d["conversion"] = int(c.conversion.tag);
        d["factor"] = c.conversion.factor;
        columns.append(d);
    }
    nb::list groups;
    for (const RowGroupMeta& g : meta.row_groups) {
        nb::list chunks;
        // The index is needed to pair a chunk with its schema entry when its bounds are decoded
        // below. This relies on a row group having no more chunks than the file has columns.
        for (size_t i = 0; i < g.columns.size(); ++i) {
            const ColumnChunkMeta& m = g.columns[i];
            nb::dict d;
            d["codec"] = m.codec;
            d["data_page_offset"] = m.data_page_offset;
            d["dictionary_page_offset"] = opt_value(m.dictionary_page_offset);
            d["total_compressed_size"] = m.total_compressed_size;
            d["null_count"] = opt_value(m.null_count);
            d["min"] = opt_bytes(m.min);
            d["max"] = opt_bytes(m.max);
            d["min_value"] = opt_bytes(m.min_value);
            d["max_value"] = opt_bytes(m.max_value);
            // The decoded bounds come from min and max; min_value and max_value are reported as
            // raw bytes only. None appears here both when the footer has no bound and when the
            // decoder yields no value for it.
            d["decoded_min"] = stat_object(m.min ? decode_stat_value(*m.min, meta.columns[i]) : std::nullopt);
            d["decoded_max"] = stat_object(m.max ? decode_stat_value(*m.max, meta.columns[i]) : std::nullopt);
            chunks.append(d);
        }
        nb::dict gd;
        gd["num_rows"] = g.num_rows;
        gd["columns"] = chunks;
        groups.append(gd);
    }
    nb::dict out;
    out["columns"] = columns;
    out["row_groups"] = groups;
    return out;
}

template <class V>
nb::list to_list(const std::vector<V>& v) {
    // String views become Python strings with their own copy of the text, so the list may outlive
    // the page or dictionary bytes the views point into. Other element types go through nanobind's
    // conversion in append.
    nb::list out;
    for (const V& x : v) {
        if constexpr (std::is_same_v<V, std::string_view>) out.append(nb::str(x.data(), x.size()));
        else out.append(x);
    }
    return out;
}

// The PLAIN values of one page after its levels.
nb::object plain_values(const DataPage& p, const ColumnSchema& col, uint64_t offset, uint64_t present) {
    // The offset is clamped because subspan past the end is undefined. With a 100-byte page and an
    // offset of 120 the decoder receives an empty span and can report the shortage itself.
    std::span<const uint8_t> bytes = p.bytes().subspan(std::min<uint64_t>(offset, p.bytes().size()));
    // Integers and the temporal kinds share the default branch, which also passes the physical
    // type and the conversion, since the stored width and unit can differ from the engine's.
    switch (col.kind) {
        case Kind::Bool: return to_list(take(decode_plain_bools(bytes, present)));
        case Kind::Float: return to_list(take(decode_column_floats(bytes, col, present)));
        case Kind::Str: return to_list(take(decode_plain_texts(bytes, present)));
        default:
            return to_list(take(decode_plain_ints(bytes, col.physical_type, col.conversion.tag, col.conversion.factor,
                                                  present)));
    }
}

// Pages of one chunk: per page its encoding, levels (None when required) and
// PLAIN values (None for other encodings); the dictionary entries.
nb::dict chunk_dict(const std::string& path, uint64_t row_group, uint64_t column) {
    // For a path that lists several files, only the first is opened. front() needs a non-empty
    // list, so a successful listing has to hold at least one path.
    ParquetFile f = take(open_one_parquet_file(take(list_parquet_paths(path)).front()));
    // Both indices are checked before anything is indexed with them, and a bad one surfaces in
    // Python as IndexError.
    if (row_group >= f.meta->row_groups.size() || column >= f.meta->columns.size())
        throw nb::index_error("row group or column out of range");
    const ColumnSchema& col = f.meta->columns[column];
    ChunkPages pages = take(read_column_chunk(f.file->bytes(), f.meta->row_groups, row_group, column));
    nb::list out_pages;
    for (const DataPage& p : pages.pages) {
        DefLevels lv = take(decode_def_levels(p, col.nullable));
        // Starts from the assumption that every slot holds a value, and is recounted only when the
        // page gives explicit levels.
        uint64_t present = p.num_values;
        nb::object levels = nb::none();
        if (lv.levels) {
            present = 0;
            // Levels are 0 for a null and 1 for a value, so their sum is the number of stored
            // values. Levels 1, 0, 1, 1 give 3 present values in a page of 4 slots.
            for (uint32_t l : *lv.levels) present += l;
            levels = to_list(*lv.levels);
        } else if (col.nullable) {
            // A nullable page without nulls gives no levels: every slot is 1.
            levels = to_list(std::vector<uint32_t>(p.num_values, 1));
        }
        nb::dict d;
        d["encoding"] = p.encoding;
        d["kind"] = p.kind;
        d["num_values"] = p.num_values;
        d["levels"] = levels;
        // Encoding 0 is PLAIN. The decoder is asked for the present count and not for num_values,
        // because nulls occupy no space among the value bytes, which begin at value_offset.
        d["values"] = p.encoding == 0 ? plain_values(p, col, lv.value_offset, present) : nb::none();
        out_pages.append(d);
    }
    nb::dict out;
    out["pages"] = out_pages;
    // Stays None if the chunk has no dictionary page, or if the decoded dictionary holds the None
    // alternative, which the visitor below skips at compile time.
    out["dictionary"] = nb::none();
    if (pages.dictionary) {
        DictValues dv = take(decode_dictionary(*pages.dictionary, col));
        std::visit(
            [&](const auto& x) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(x)>, DictValues::None>) out["dictionary"] = to_list(x);
            },
            dv.v);
    }
    return out;
}

// Reports the two states without a value as the fixed words "unavailable" and "empty"; any other
// state gives the value itself.
nb::object extreme(const SummaryExtreme& e) {
    switch (e.state) {
        case SummaryExtreme::State::Unavailable: return nb::str("unavailable");
        case SummaryExtreme::State::Empty: return nb::str("empty");
        default: return stat_object(e.value);
    }
}

}  // namespace

void register_parquet_functions(nb::module_& m) {
    m.def("scan_parquet", [](nb::handle path) {
        // The path is copied into a std::string while the interpreter lock is still held, and the
        // lambda captures that copy, so the work done off the lock touches no Python object.
        std::string p = text_arg(path.ptr(), "path");
        // The file may be fetched over the network: off the interpreter
        // lock, and Ctrl-C ends the wait.
        return wrap_lazy_frame(run_interruptible(std::make_shared<QueryCtx>(), [p] { return Plan::scan_parquet(p); }));
    }, nb::arg("path").none(), nb::sig("def scan_parquet(path: str) -> LazyFrame"));
    module_add(m.ptr(), "scan_parquet", m.attr("scan_parquet").ptr());
}

void define_parquet_frame_methods(nb::class_<PyDataFrame>& cls) {
    cls.def_static("read_parquet", [](nb::handle path) {
        std::string p = text_arg(path.ptr(), "path");
        // Declared outside the unlocked block so that the result outlives it. Raising the error
        // and wrapping the frame both create Python objects, so they wait until the lock is held
        // again.
        Result<CellRef> r;
        {
            nb::gil_scoped_release unlocked;
            r = read_parquet_table(p);
        }
        if (!r) raise_engine_error(r.error());
        return wrap_data_frame(std::move(*r));
    }, nb::arg("path").none(), nb::sig("def read_parquet(path: str) -> DataFrame"),
       "Read a Parquet file, or a directory tree of Parquet files, into a frame.");
}

void register_parquet_testing(nb::module_& t) {
    t.def("parquet_footer", [](const std::string& path) {
        ParquetFile f = take(open_one_parquet_file(take(list_parquet_paths(path)).front()));
        return footer_dict(*f.meta);
    });
    // Opens the first file of a path: (row groups, columns); the footer bench.
    t.def("parquet_open_count", [](const std::string& path) {
        ParquetFile f = take(open_one_parquet_file(take(list_parquet_paths(path)).front()));
        return nb::make_tuple(f.meta->row_groups.size(), f.meta->columns.size());
    });
    t.def("parquet_paths", [](const std::string& path) { return take(list_parquet_paths(path)); });
    t.def("parquet_chunk", &chunk_dict);
    // Per requested (name, kind name): (count exact, non-null count, min, max).
    t.def("parquet_summary", [](const std::string& path, const std::vector<std::pair<std::string, std::string>>& cols) {
        Schema want;
        for (const auto& [name, kind] : cols) {
            // The name is matched against the listed kinds only; Kind::Table is not among them, so
            // asking for it raises ValueError like any unknown name.
            std::optional<Kind> k;
            for (Kind c : {Kind::Bool, Kind::Int, Kind::Float, Kind::Str, Kind::Date, Kind::Timestamp, Kind::Time})
                if (kind_name(c) == kind) k = c;
            if (!k) throw nb::value_error("unknown kind");
            want.push(name, *k);
        }
        nb::list out;
        for (const ColumnStatsSummary& s : take(parquet_stats_summary(path, want)))
            out.append(nb::make_tuple(s.count_exact, s.non_null_count, extreme(s.min), extreme(s.max)));
        return out;
    });
    t.def("snappy_decompress", [](nb::bytes body, uint64_t expected) -> nb::bytes {
        std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(body.c_str()), body.size());
        // A length the body could expand to, within the budget, is decoded
        // straight into the result; any other takes the checked path, which
        // refuses it before a buffer is made.
        if (expected / SNAPPY_MAX_EXPANSION <= in.size() && expected <= page_memory_budget() &&
            expected <= uint64_t(PY_SSIZE_T_MAX)) {
            // A null source makes CPython allocate the bytes object without filling it. Writing
            // into it is allowed here because no other code holds a reference yet.
            PyObject* out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(expected));
            if (!out) throw nb::python_error();
            // Ownership is taken before decompression, so an error raised below also frees the
            // partly written buffer.
            nb::bytes result = nb::steal<nb::bytes>(out);
            Result<void> r = snappy_decompress_to(in, std::span(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out)), expected));
            if (!r) raise_engine_error(r.error());
            return result;
        }
        std::vector<uint8_t> out = take(snappy_decompress(in, expected));
        return nb::bytes(reinterpret_cast<const char*>(out.data()), out.size());
    });
}

}  // namespace dravik
