// The Python `Series` object: one named column behind the object's payload lock.
#pragma once

#include <string>

#include "alloc/cell.h"
#include "binding.h"

namespace dravik {

struct PySeries {
    PayloadLock lock;
    std::string name;
    CellRef column;

    PySeries(std::string n, CellRef c) : name(std::move(n)), column(std::move(c)) {}
};

// The Series behind a Python object known to be one (asserts the type).
PySeries& series_of(PyObject* obj);
// A new Python Series around (name, column).
nb::object wrap_series(std::string name, CellRef column);
// A new list with one Python value per lane (temporal kinds as integer counts).
nb::object column_to_pylist(const CellRef& column);

}  // namespace dravik
