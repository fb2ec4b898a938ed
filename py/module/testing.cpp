// The private submodule `_dravik._testing`: hooks that let the Python tests
// reach internals with no public surface yet (the table line builders) and
// drive the failure roads (an internal stop at the boundary, a stop unwinding
// through a held payload lock). Not part of `__all__`.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "arrow.h"
#include "binding.h"
#include "borders.h"
#include "columns.h"
#include "encode/encode.h"
#include "exec/asof/asof.h"
#include "exec/window/over.h"
#include "frame/frame.h"
#include "runtime/stop.h"
#include "frames.h"
#include "opt/optimize.h"
#include "pipeline/mod/stages.h"
#include "pipeline/sinks/group_vec.h"
#include "pipeline/source/parquet.h"
#include "pipeline/source/table.h"
#include "runtime/host.h"
#include "series.h"
#include "wait.h"

namespace dravik {

void register_testing(nb::module_& m) {
    // Kept for the life of the process; a second module object reuses it.
    static nb::handle cached;
    if (!cached) {
        nb::module_ t = m.def_submodule("_testing", "Internal hooks for the test suite.");
        t.def("box_line", [](uint64_t width, uint32_t left, uint32_t right) {
            return box_line(width, left, right);
        });
        t.def("column_rule", [](const std::vector<uint64_t>& widths, uint32_t left, uint32_t junction,
                                uint32_t right, uint32_t fill) {
            return column_rule(widths, left, junction, right, fill);
        });
        t.def("table_row", [](const std::vector<std::string>& cells, const std::vector<uint64_t>& widths,
                              const std::vector<uint32_t>& aligns) { return table_row(cells, widths, aligns); });
        t.def("fit_cell", [](const std::string& text, uint64_t width, uint32_t align) {
            return fit_cell(text, width, align);
        });
        t.def("display_width", [](const std::string& text) { return display_width(text); });
        t.def("internal_stop", [](const std::string& message) { stop(message); });
        // Raises a stop while the Series' payload lock is held, poisoning it.
        t.def("stop_while_locked", [](nb::handle series) {
            PySeries& s = series_of(series.ptr());
            PayloadGuard guard(s.lock);
            stop_assert("the payload stays consistent");
        });
        // The layout of a Series' column: (encoding, lanes, has-nulls flag, and
        // per block of a Directory its encoding and lane count).
        t.def("column_layout", [](nb::handle series) {
            PySeries& s = series_of(series.ptr());
            CellRef column;
            {
                PayloadGuard guard(s.lock);
                column = s.column;
            }
            nb::list blocks;
            if (column->enc() == Encoding::Directory)
                for (Cell* b : column->children())
                    blocks.append(nb::make_tuple(std::string(encoding_name(b->enc())), b->lanes,
                                                 b->has(attrs::HAS_NULLS)));
            return nb::make_tuple(std::string(encoding_name(column->enc())), column->lanes,
                                  column->has(attrs::HAS_NULLS), blocks);
        });
        // Runs one typed extraction on a Series' column, whatever its kind.
        t.def("extract_as", [](nb::handle series, const std::string& kind) {
            PySeries& s = series_of(series.ptr());
            CellRef column;
            {
                PayloadGuard guard(s.lock);
                column = s.column;
            }
            auto check = [](auto r) {
                if (!r) raise_engine_error(r.error());
                return r->size();
            };
            if (kind == "int") return check(int_options_from_column(column));
            if (kind == "date") return check(date_options_from_column(column));
            if (kind == "time") return check(time_options_from_column(column));
            if (kind == "timestamp") return check(timestamp_options_from_column(column));
            if (kind == "float") return check(float_options_from_column(column));
            if (kind == "str") return check(str_options_from_column(column));
            if (kind == "bool") return check(bool_options_from_column(column));
            raise_value_error("unknown extraction " + kind);
        });
        t.def("engine_error", [](int variant, const std::string& message, uint64_t line) {
            switch (variant) {
                case 0: raise_engine_error(EngineError::type());
                case 1: raise_engine_error(EngineError::column(message));
                case 2: raise_engine_error(EngineError::shape());
                case 3: raise_engine_error(EngineError::cancelled());
                case 4: raise_engine_error(EngineError::io_msg(message));
                case 5: raise_engine_error(EngineError::csv(message, line));
                case 6: raise_engine_error(EngineError::format(message));
                case 7: raise_engine_error(EngineError::memory());
                case 8: raise_engine_error(EngineError::schema(message));
                default: raise_value_error("engine error variants are 0..=8");
            }
        });
        // The blocks of a Series' column as (cell address, lanes): equal
        // addresses between two calls mean the very same cell is shared.
        t.def("block_cells", [](nb::handle series) {
            PySeries& s = series_of(series.ptr());
            CellRef column;
            {
                PayloadGuard guard(s.lock);
                column = s.column;
            }
            nb::list out;
            for (const CellRef& b : column_blocks(column))
                out.append(nb::make_tuple(uint64_t(reinterpret_cast<uintptr_t>(b.get())), b->lanes));
            return out;
        });
        // The address of a DataFrame's table cell.
        t.def("table_cell", [](nb::handle df) {
            if (!nb::isinstance<PyDataFrame>(df)) raise_not_instance(df.ptr(), "DataFrame");
            return uint64_t(reinterpret_cast<uintptr_t>(frame_table_ref(df.ptr()).get()));
        });
        // A frame of one Date column "d" whose null lanes keep the given values
        // (one block, at most 2048 lanes): what a file or kernel may leave
        // under a null.
        t.def("frame_with_hidden_dates", [](const std::vector<int64_t>& days, const std::vector<uint8_t>& valid) {
            if (days.size() != valid.size() || days.size() > BLOCK_LANES) raise_value_error("one validity per day, at most 2048");
            std::vector<uint8_t> mask(MASK_BYTES, 0);
            for (size_t i = 0; i < valid.size(); ++i)
                if (valid[i]) mask[i >> 3] |= uint8_t(1u << (i & 7));
            CellRef c = cell_with_payload(Kind::Date, Encoding::Plain, days.size(),
                                          reinterpret_cast<const uint8_t*>(days.data()), 8 * days.size(), MaskIn(mask));
            auto frame = table_from_named({{"d", c}});
            if (!frame) raise_engine_error(frame.error());
            return wrap_data_frame(std::move(*frame));
        });
        // The Arrow export records alive now.
        t.def("arrow_live_exports", []() { return arrow_live_export_records(); });
        // The memory budget preset (0 restores the computed budget).
        t.def("set_memory_budget", [](uint64_t bytes) {
            host_resources().budget_preset.store(bytes, std::memory_order_relaxed);
        });
        // A QueryCtx's own memory budget word (0: the host budget applies).
        t.def("set_query_budget", [](nb::handle ctx, uint64_t bytes) {
            if (!nb::isinstance<PyQueryCtx>(ctx)) raise_not_instance(ctx.ptr(), "QueryCtx");
            nb::cast<PyQueryCtx&>(ctx).ctx->memory_budget.store(bytes, std::memory_order_relaxed);
        });
        // Forces the group sink of every grouped aggregate: 0 the route's own
        // choice, 1 the row table, 2 the vectorised table, 3 vectorised
        // partitions, 4 the vectorised table over the keys' bounds.
        t.def("set_group_route", [](uint32_t route) {
            if (route > 4) throw nb::value_error("group route must be 0, 1, 2, 3 or 4");
            group_route_override().store(uint8_t(route), std::memory_order_relaxed);
        });
        // Partitioned windows: skips the routes before the named one (a route
        // that declines still falls through), and names the route that
        // answered the latest `over` of a query this thread ran.
        t.def("set_over_route", [](const std::string& route) {
            static const char* const names[] = {"auto", "aggregate", "run_clustered", "segmented", "direct", "general"};
            for (uint8_t i = 0; i < 6; ++i)
                if (route == names[i]) return set_over_first_route(OverRoute(i));
            throw nb::value_error("over route must be auto, aggregate, run_clustered, segmented, direct or general");
        });
        t.def("last_over_route", []() -> std::string {
            static const char* const names[] = {"none", "aggregate", "run_clustered", "segmented", "direct", "general"};
            return names[waited_over_route];
        });
        // Rowwise projections after a predicate over every row, gathered
        // after (True, the default), or over the kept rows gathered first.
        t.def("set_dense_projections", [](bool on) { return dense_projections_on().exchange(on); });
        // Float chunks of a columnar scan decoded page by page on the pool
        // (True, the default), or through the chunk accumulator.
        t.def("set_parquet_page_lanes", [](bool on) { return set_parquet_page_lanes(on); });
        // Sends every as-of join to the grouped matcher (False: the usual choice).
        t.def("set_asof_grouped_only", [](bool on) { asof_grouped_only().store(on, std::memory_order_relaxed); });
        // Raises a stop while a LazyFrame's payload lock is held, poisoning it.
        t.def("stop_while_lazy_locked", [](nb::handle lf) {
            if (!nb::isinstance<PyLazyFrame>(lf)) raise_not_instance(lf.ptr(), "LazyFrame");
            PyLazyFrame& f = lazy_frame_of(lf.ptr());
            PayloadGuard guard(f.lock);
            stop_assert("the payload stays consistent");
        });
        // Raises a stop while a DataFrame's payload lock is held, poisoning it.
        t.def("stop_while_frame_locked", [](nb::handle df) {
            if (!nb::isinstance<PyDataFrame>(df)) raise_not_instance(df.ptr(), "DataFrame");
            PyDataFrame& f = data_frame_of(df.ptr());
            PayloadGuard guard(f.lock);
            stop_assert("the payload stays consistent");
        });
        // Turns the plan optimizer on or off for the runs that follow (off:
        // plans run as built); returns the previous setting.
        t.def("set_optimizer", [](bool on) {
            bool was = optimizer_enabled();
            set_optimizer_enabled(on);
            return was;
        });
        t.def("table_morsels_loaded", []() { return table_source_morsels_loaded(); });
        register_parquet_testing(t);
        register_net_testing(t);
        cached = t.inc_ref();
    } else {
        m.attr("_testing") = cached;
    }
}

}  // namespace dravik
