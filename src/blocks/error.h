// The engine's error values. EngineError reaches callers (and Python) with a
// fixed display text per variant; KernelError is the smaller error of kernels
// and plan checks, converted by one fixed mapping.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace dravik {

class EngineError {
public:
    enum class Variant : uint8_t {
        Type = 0,
        Column = 1,
        Shape = 2,
        Cancelled = 3,
        Io = 4,
        Csv = 5,
        Format = 6,
        Memory = 7,
        Schema = 8,
    };

    static EngineError type() { return EngineError(Variant::Type); }
    static EngineError column(std::string name) { return EngineError(Variant::Column, std::move(name)); }
    static EngineError shape() { return EngineError(Variant::Shape); }
    static EngineError cancelled() { return EngineError(Variant::Cancelled); }
    // An I/O error from an operating-system error code: its text is the system's
    // message followed by " (os error {code})".
    static EngineError io_os(int code);
    // An I/O error of a given kind with its own message (no OS code).
    static EngineError io_msg(std::string message);
    static EngineError csv(std::string message, uint64_t line) {
        EngineError e(Variant::Csv, std::move(message));
        e.line_ = line;
        return e;
    }
    static EngineError format(std::string message) { return EngineError(Variant::Format, std::move(message)); }
    static EngineError memory() { return EngineError(Variant::Memory); }
    static EngineError schema(std::string message) { return EngineError(Variant::Schema, std::move(message)); }

    Variant variant() const { return variant_; }
    // The payload text: column name, I/O text, CSV/format/schema message.
    const std::string& message() const { return message_; }
    uint64_t line() const { return line_; }
    int os_code() const { return os_code_; }

    // The display text users see.
    std::string display() const;

    bool operator==(const EngineError& o) const {
        return variant_ == o.variant_ && message_ == o.message_ && line_ == o.line_ && os_code_ == o.os_code_;
    }

private:
    explicit EngineError(Variant v, std::string msg = {}) : variant_(v), message_(std::move(msg)) {}
    Variant variant_;
    std::string message_;
    uint64_t line_ = 0;
    int os_code_ = -1;
};

class KernelError {
public:
    enum class Variant : uint8_t { Type = 0, Shape = 1, Cancelled = 2, Column = 3 };

    static KernelError type() { return KernelError(Variant::Type); }
    static KernelError shape() { return KernelError(Variant::Shape); }
    static KernelError cancelled() { return KernelError(Variant::Cancelled); }
    static KernelError column(std::string message) { return KernelError(Variant::Column, std::move(message)); }

    Variant variant() const { return variant_; }
    const std::string& message() const { return message_; }
    bool operator==(const KernelError& o) const { return variant_ == o.variant_ && message_ == o.message_; }

    // The fixed mapping: Type, Shape, Cancelled keep their names; Column(message)
    // becomes Schema(message).
    EngineError to_engine() const;
    std::string display() const { return to_engine().display(); }

private:
    explicit KernelError(Variant v, std::string msg = {}) : variant_(v), message_(std::move(msg)) {}
    Variant variant_;
    std::string message_;
};

template <class T>
using Result = std::expected<T, EngineError>;
template <class T>
using KernelResult = std::expected<T, KernelError>;

inline std::unexpected<EngineError> fail(EngineError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<KernelError> fail(KernelError e) { return std::unexpected(std::move(e)); }

// Propagates the error of a Result/KernelResult expression, else yields its value:
//   auto v = DV_TRY(compute());
#define DV_TRY(expr)                                                  \
    ({                                                                \
        auto&& dv_try_r_ = (expr);                                    \
        if (!dv_try_r_) [[unlikely]]                                  \
            return std::unexpected(std::move(dv_try_r_).error());     \
        std::move(*dv_try_r_);                                        \
    })

// As DV_TRY for results whose value is void.
#define DV_TRY_VOID(expr)                                             \
    do {                                                              \
        auto&& dv_try_r_ = (expr);                                    \
        if (!dv_try_r_) [[unlikely]]                                  \
            return std::unexpected(std::move(dv_try_r_).error());     \
    } while (0)

// Converts a kernel failure into an engine failure while propagating.
#define DV_TRY_K(expr)                                                \
    ({                                                                \
        auto&& dv_try_r_ = (expr);                                    \
        if (!dv_try_r_) [[unlikely]]                                  \
            return std::unexpected(dv_try_r_.error().to_engine());    \
        std::move(*dv_try_r_);                                        \
    })

}  // namespace dravik
