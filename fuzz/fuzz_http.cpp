// Fuzz target of the object fetcher's response reader: every input is what an
// HTTP server sends back to one GET. The header is read byte by byte from the
// input, checked for its status and length, the length is held to a small
// cache budget, and exactly that many body bytes are copied out. Every input
// must end in an engine error or a body of exactly the announced length that
// is the input's bytes after the header; anything else, an internal stop or
// a sanitizer report is a finding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "net/http.h"

using namespace dravik;

namespace {

// A budget well above the inputs the fuzzer makes, far below what an
// announced length may say.
constexpr uint64_t FUZZ_BUDGET = uint64_t(1) << 20;

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

Result<void> input_read(void* self, uint8_t* dst, size_t n) {
    auto* in = static_cast<Input*>(self);
    if (n > in->size - in->at) {
        in->at = in->size;
        return fail(EngineError::io_msg("failed to fill whole buffer"));
    }
    std::memcpy(dst, in->data + in->at, n);
    in->at += n;
    return {};
}

Result<void> body_write(void* self, std::span<const uint8_t> bytes) {
    auto* out = static_cast<std::vector<uint8_t>*>(self);
    out->insert(out->end(), bytes.begin(), bytes.end());
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input in a buffer of its own exact size, so that a read past it is
    // reported.
    std::vector<uint8_t> copy(data, data + size);
    Input in{copy.data(), copy.size()};
    const char* url = "http://127.0.0.1:1/t/c000.dvk";
    auto header = read_response_header({input_read, &in});
    if (!header) return 0;
    const std::vector<uint8_t>& h = *header;
    if (h.size() > MAX_RESPONSE_HEADER || h.size() < 4 || std::memcmp(h.data() + h.size() - 4, "\r\n\r\n", 4) != 0 ||
        in.at != h.size())
        std::abort();
    // The header alone, in an exact-size buffer of its own.
    auto length = response_body_length(url, std::span<const uint8_t>(h.data(), h.size()));
    if (!length) return 0;
    if (!check_body_length(url, *length, FUZZ_BUDGET)) {
        if (*length <= FUZZ_BUDGET) std::abort();
        return 0;
    }
    if (*length > FUZZ_BUDGET) std::abort();
    std::vector<uint8_t> body;
    const size_t start = in.at;
    auto copied = copy_response_body({input_read, &in}, {body_write, &body}, *length);
    const size_t remaining = size - start;
    if (copied.has_value() != (*length <= remaining)) std::abort();
    if (copied) {
        // Exactly the announced bytes, and nothing after them read.
        if (body.size() != *length || in.at != start + body.size()) std::abort();
        if (!body.empty() && std::memcmp(body.data(), copy.data() + start, body.size()) != 0) std::abort();
    }
    return 0;
}
