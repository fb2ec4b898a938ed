// Mapping files into memory: whole-file read-only mappings for readers of the
// engine's files and of Parquet/CSV input, anonymous mappings that receive
// column images from workers, and the shared mapping cache of column files
// whose cells borrow their payloads straight from the mapped bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "blocks/error.h"

namespace dravik {

// Cap on the bytes and on the entries the column-file mapping cache keeps.
inline constexpr uint64_t FILE_MAPPING_CACHE_BYTES = uint64_t(1) << 36;
inline constexpr uint64_t FILE_MAPPING_CACHE_ENTRIES = 256;

struct Mapping {
    const uint8_t* start = nullptr;
    uint64_t length = 0;
    std::span<const uint8_t> bytes() const { return {start, size_t(length)}; }
};

// Maps the whole file read-only and private. The mapping is not registered:
// the caller unmaps it (`unmap_mapping`, or hold it in a `MappingGuard`).
// An empty file is the Format error "empty file".
Result<Mapping> map_file(std::string_view path);
// An anonymous read-write private mapping of n bytes, not registered.
// n == 0 is the Format error "empty column image".
Result<Mapping> alloc_image_mapping(uint64_t n);
// An image mapping holding a copy of the bytes, registered with the mapping
// registry; the one reference belongs to the caller (`mapping_release`).
Result<Mapping> registered_image_copy(std::span<const uint8_t> bytes);
// Unmaps a mapping that was never registered.
void unmap_mapping(Mapping m);

// Owns one unregistered mapping and unmaps it when it goes.
class MappingGuard {
public:
    MappingGuard() = default;
    explicit MappingGuard(Mapping m) : m_(m) {}
    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;
    MappingGuard(MappingGuard&& o) noexcept : m_(std::exchange(o.m_, Mapping{})) {}
    MappingGuard& operator=(MappingGuard&& o) noexcept {
        if (this != &o) {
            reset();
            m_ = std::exchange(o.m_, Mapping{});
        }
        return *this;
    }
    ~MappingGuard() { reset(); }
    const Mapping& get() const { return m_; }
    std::span<const uint8_t> bytes() const { return m_.bytes(); }
    // Gives up ownership (for example to register the mapping).
    Mapping release() { return std::exchange(m_, Mapping{}); }
    void reset() {
        if (m_.start) unmap_mapping(std::exchange(m_, Mapping{}));
    }

private:
    Mapping m_;
};

// The registered mapping of a column file, shared through the process-wide
// cache. The result carries one registry reference that belongs to the caller
// (give it back with `mapping_release`). The cache keys each path on the
// file's device, inode, size and full modification and change times; a file
// whose identity changed is mapped anew, and least recently used entries are
// dropped past FILE_MAPPING_CACHE_ENTRIES entries or FILE_MAPPING_CACHE_BYTES.
Result<Mapping> map_column_file(std::string_view path);

struct FileMappingCacheStats {
    uint64_t entries = 0;
    uint64_t bytes = 0;
};
// Entries and mapped bytes the cache holds now (diagnostics and tests).
FileMappingCacheStats file_mapping_cache_stats();
// Drops every cache entry (each mapping stays while cells borrow from it).
void file_mapping_cache_clear();
// Drops the entries of the files directly inside dir (writers that replaced them).
void file_mapping_cache_forget_dir(std::string_view dir);

}  // namespace dravik
