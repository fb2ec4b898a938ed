// An in-memory run store for the spill tests: run tables kept by path, with
// appends that concatenate columns by name, counting writes and appends.
#pragma once

#include <map>
#include <string>

#include "exec/spill.h"
#include "kernels/concat.h"
#include "kernels/table.h"

namespace dravik::test_util {

struct MemoryRuns {
    std::map<std::string, CellRef> tables;
    uint64_t writes = 0;
    uint64_t appends = 0;
    SpillRunIo io() {
        return SpillRunIo{
            [this](const std::string& p, const CellRef& t) -> Result<void> {
                ++writes;
                tables[p] = t;
                return {};
            },
            [this](const std::string& p, const CellRef& t) -> Result<void> {
                ++appends;
                auto it = tables.find(p);
                if (it == tables.end()) return fail(EngineError::io_msg("no run at " + p));
                std::vector<std::string> names = table_column_names(t.get());
                std::vector<CellRef> cols;
                for (const std::string& n : names) {
                    std::vector<CellRef> parts = {CellRef::retain(table_column(it->second.get(), n)),
                                                  CellRef::retain(table_column(t.get(), n))};
                    cols.push_back(DV_TRY_K(kernels::concat(std::move(parts))));
                }
                it->second = DV_TRY_K(table_from_columns(names, std::move(cols)));
                return {};
            },
            [this](const std::string& p) -> Result<CellRef> {
                auto it = tables.find(p);
                if (it == tables.end()) return fail(EngineError::io_msg("no run at " + p));
                return it->second;
            }};
    }
};

}  // namespace dravik::test_util
