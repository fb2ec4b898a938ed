// Pivot of a frame: one output row per distinct key of the index column (key
// identities, nulls together), one output column per distinct string of the
// columns column, each cell the values entry of the last row with that pair.
// Runs on the calling thread; the grid is checked against the memory budget
// before it is allocated.

#include <unordered_map>

#include "builder/builder.h"
#include "decode/decode.h"
#include "exec/keys.h"
#include "frame/frame.h"
#include "kernels/take.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// The grid of one values kind: one value and one validity byte per (output
// column, group), filled in row order so the last row of a pair wins.
template <class T>
struct Grid {
    std::vector<std::vector<T>> values;
    std::vector<std::vector<uint8_t>> valid;

    Grid(size_t columns, size_t groups)
        : values(columns, std::vector<T>(groups)), valid(columns, std::vector<uint8_t>(groups, 0)) {}

    void fill(const Lanes<T>& in, const std::vector<int64_t>& col_of_row, const std::vector<uint32_t>& group_of_row) {
        for (size_t r = 0; r < col_of_row.size(); ++r) {
            int64_t c = col_of_row[r];
            if (c < 0) continue;
            uint32_t g = group_of_row[r];
            values[size_t(c)][g] = in.values[r];
            valid[size_t(c)][g] = in.validity[r];
        }
    }
};

CellRef build_int(const std::vector<int64_t>& v, const std::vector<uint8_t>& valid) {
    IntBuilder b = int_builder_new(Kind::Int);
    int_builder_extend(b, v, valid);
    return int_builder_finish(std::move(b));
}

CellRef build_float(const std::vector<double>& v, const std::vector<uint8_t>& valid) {
    FloatBuilder b = float_builder_new();
    float_builder_extend(b, v, valid);
    return float_builder_finish(std::move(b));
}

}  // namespace

Result<Frame> pivot_frame(const CellRef& table, std::string_view index, std::string_view columns,
                          std::string_view values) {
    NamedCell index_col = DV_TRY(column_by_name(table.get(), index));
    NamedCell columns_col = DV_TRY(column_by_name(table.get(), columns));
    NamedCell values_col = DV_TRY(column_by_name(table.get(), values));
    // Output column names are decoded as strings: only a text column names them.
    if (columns_col.second->kind_enum() != Kind::Str) return fail(EngineError::type());
    Kind vkind = values_col.second->kind_enum();
    bool float_values = vkind == Kind::Float;
    if (!float_values && vkind != Kind::Int && vkind != Kind::Date && vkind != Kind::Timestamp && vkind != Kind::Time)
        return fail(EngineError::type());

    uint64_t rows = table->lanes;
    // Groups in order of first appearance of their key.
    KeyIdList ids;
    {
        reset_vm_scratch();
        VmScratchBorrow scratch;
        column_key_ids(index_col.second, *scratch, ids);
    }
    DV_ASSERT_MSG(ids.size() == rows, "one key id per index row");
    std::unordered_map<KeyId, uint32_t, KeyIdHash> group_of_key;
    std::vector<uint64_t> first_rows;
    std::vector<uint32_t> group_of_row(rows);
    for (uint64_t r = 0; r < rows; ++r) {
        auto [it, fresh] = group_of_key.try_emplace(ids[r], uint32_t(first_rows.size()));
        if (fresh) first_rows.push_back(r);
        group_of_row[r] = it->second;
    }
    ids = KeyIdList();

    // Output columns in order of first appearance among non-null strings.
    Lanes<std::string> strs = vector_into_str(columns_col.second.get());
    std::unordered_map<std::string, int64_t> col_of_string;
    std::vector<std::string> out_names;
    std::vector<int64_t> col_of_row(rows, -1);
    for (uint64_t r = 0; r < rows; ++r) {
        if (!strs.validity[r]) continue;
        auto [it, fresh] = col_of_string.try_emplace(strs.values[r], int64_t(out_names.size()));
        if (fresh) out_names.push_back(strs.values[r]);
        col_of_row[r] = it->second;
    }
    strs = Lanes<std::string>();

    std::vector<NamedCell> out;
    CellRef index_out = DV_TRY_K(take(index_col.second, first_rows));
    out.emplace_back(std::string(index), std::move(index_out));

    // The grid holds a value and a validity byte per cell; refuse it before
    // allocating when it would not fit the memory budget.
    uint64_t groups = first_rows.size();
    unsigned __int128 grid_bytes = (unsigned __int128)groups * out_names.size() * (sizeof(int64_t) + 1);
    if (grid_bytes > host_memory_budget(host_resources())) return fail(EngineError::memory());

    if (float_values) {
        Grid<double> grid(out_names.size(), groups);
        grid.fill(vector_into_float(values_col.second.get()), col_of_row, group_of_row);
        for (size_t c = 0; c < out_names.size(); ++c)
            out.emplace_back(std::move(out_names[c]), build_float(grid.values[c], grid.valid[c]));
    } else {
        Grid<int64_t> grid(out_names.size(), groups);
        grid.fill(vector_into_int(values_col.second.get()), col_of_row, group_of_row);
        for (size_t c = 0; c < out_names.size(); ++c)
            out.emplace_back(std::move(out_names[c]), build_int(grid.values[c], grid.valid[c]));
    }
    return table_from_named(std::move(out));
}

}  // namespace dravik
