// Static symbol-table string compression for stored dictionaries: a table of
// up to 255 symbols of 1 to 8 bytes, one-byte codes with code 255 escaping a
// literal byte, the table's serialised form, and training from a sample.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dravik {

inline constexpr uint8_t FSST_ESCAPE = 255;
inline constexpr uint64_t FSST_MAX_SYMBOLS = 255;
inline constexpr uint64_t FSST_SAMPLE_MAX = 8192;
inline constexpr int FSST_PASSES = 4;

struct FsstTable {
    // Symbol c: its bytes from the lowest byte up, zero-filled above its length.
    std::vector<uint64_t> symbols;
    std::vector<uint8_t> lengths;
    std::array<uint8_t, 256> single_code{};
    std::array<uint8_t, 256> single_present{};
    // First two bytes (first in the low 8 bits) of every symbol of 2+ bytes ->
    // its codes, longest symbol first, equal lengths in code order.
    std::unordered_map<uint16_t, std::vector<uint8_t>> prefix_codes;

    size_t size() const { return symbols.size(); }
    std::string symbol_bytes(size_t code) const;
};

struct FsstTrained {
    FsstTable table;
    std::vector<uint8_t> codes;  // every string's code stream, back to back
    std::vector<uint32_t> ends;  // end offset in `codes` of each string
};

// Builds the lookup structures over the first 255 symbols (each 1 to 8 bytes).
FsstTable fsst_table_build(std::span<const std::string> symbols);
// Longest symbol that is a prefix of the input (len >= 1): (code, length).
std::optional<std::pair<uint8_t, uint8_t>> fsst_find_longest(const FsstTable& t, const uint8_t* p, size_t len);
// Appends the code stream of the input.
void fsst_encode(const FsstTable& t, const uint8_t* p, size_t len, std::vector<uint8_t>& out);
inline void fsst_encode(const FsstTable& t, std::string_view s, std::vector<uint8_t>& out) {
    fsst_encode(t, reinterpret_cast<const uint8_t*>(s.data()), s.size(), out);
}
// Appends the decoded bytes. False when the stream is damaged (a code beyond
// the table, or an escape without its literal); the bytes decoded before the
// damage stay appended and the caller discards them.
[[nodiscard]] bool fsst_decode(const FsstTable& t, const uint8_t* codes, size_t len, std::vector<uint8_t>& out);
// Serialised table: n, then per symbol its length byte and bytes.
std::vector<uint8_t> fsst_table_write(const FsstTable& t);
// None when malformed; bytes after the n-th record are ignored.
std::optional<FsstTable> fsst_table_parse(const uint8_t* bytes, size_t len);
// Indexes of the strings that training samples out of n.
std::vector<uint64_t> fsst_sample_indices(uint64_t n);
// The table training learns from its sample of the strings.
FsstTable fsst_learn(std::span<const std::string_view> strings);
// Learns a table from a sample of the strings and encodes every string.
FsstTrained fsst_train(std::span<const std::string_view> strings);
FsstTrained fsst_train(std::span<const std::string> strings);
// The construction passes over the sample strings.
FsstTable fsst_construct(std::span<const std::string_view> sample);

}  // namespace dravik
