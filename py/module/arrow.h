// Arrow interchange of DataFrames: `__arrow_c_schema__` and
// `__arrow_c_stream__` export a frame's table as one Arrow schema and a
// one-batch array stream; `from_arrow` imports any Arrow stream or array
// producer. Every value is copied; no exported structure points into engine
// memory and no imported one is kept past the call.
#pragma once

#include <cstdint>

#include "frames.h"

namespace dravik {

// The two DataFrame methods, added to the DataFrame class.
void define_arrow_frame_methods(nb::class_<PyDataFrame>& cls);
// The module function `from_arrow`, registered last among the functions.
void register_arrow_functions(nb::module_& m);
// Test hook: the export records (schema, array and stream private records)
// that are alive now.
int64_t arrow_live_export_records();

}  // namespace dravik
