// Display texts of the engine errors.
#include "blocks/error.h"

#include <system_error>

namespace dravik {

// Builds I/O errors and turns errors into display text; a kernel error gets its text by first
// becoming an engine error. io_os puts the code in the text and in os_code_, while io_msg leaves
// os_code_ at -1.
EngineError EngineError::io_os(int code) {
    EngineError e(Variant::Io, std::system_category().message(code) + " (os error " + std::to_string(code) + ")");
    e.os_code_ = code;
    return e;
}

EngineError EngineError::io_msg(std::string message) { return EngineError(Variant::Io, std::move(message)); }

std::string EngineError::display() const {
    switch (variant_) {
        case Variant::Type: return "type mismatch";
        case Variant::Column: return "column '" + message_ + "' not found";
        case Variant::Shape: return "shape mismatch";
        case Variant::Cancelled: return "query cancelled";
        case Variant::Io: return "io error: " + message_;
        case Variant::Csv: return "csv parse error at line " + std::to_string(line_) + ": " + message_;
        case Variant::Format: return "format error: " + message_;
        case Variant::Memory: return "memory budget exhausted";
        case Variant::Schema: return message_;
    }
    // Every enumerator returns above, so this is reached only when variant_ holds a value outside
    // the enum.
    return {};
}

EngineError KernelError::to_engine() const {
    switch (variant_) {
        case Variant::Type: return EngineError::type();
        case Variant::Shape: return EngineError::shape();
        case Variant::Cancelled: return EngineError::cancelled();
        // Schema displays its message bare, whereas EngineError::column would wrap it as "column
        // '...' not found".
        case Variant::Column: return EngineError::schema(message_);
    }
    return EngineError::type();
}

}  // namespace dravik
