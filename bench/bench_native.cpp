// Native storage throughput: a 10^7-row table of mixed kinds encoded and
// written as a native table (records, sketches, manifest), then mapped,
// parsed and decoded back, in MB/s and rows/s on one worker and on all; and
// the table's native size against Parquet with zstd and snappy, written by
// pyarrow from the same seeded formula (bench/tools/native_parquet_sizes.py);
// and per text column the UTF-8 check's cost against the read of the column.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "alloc/mapping.h"
#include "bench_util.h"
#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "io/native/fileio.h"
#include "io/native/manifest.h"
#include "io/native/mapfile.h"
#include "io/native/record.h"
#include "io/native/storage.h"
#include "io/native/text_check.h"
#include "io/sketch.h"
#include "pool/pool.h"
#include "runtime/host.h"

using namespace dravik;

namespace {

constexpr uint64_t ROWS = 10'000'000;

// Scrambles x with shifts and multiplications modulo 2^64 and keeps no state, so a value depends
// on its input alone and can be recomputed in any order or in another language.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
// Gives each row its own group of inputs, one per salt. Salt 8 of row i is 8i + 8, which is also
// salt 0 of row i + 1; the table uses salts 1 to 8 and not 0, so no two draws share an input. A
// salt above 8 would collide with the next row.
uint64_t h(uint64_t i, uint64_t salt) { return mix(i * 8 + salt); }

// names and cols are parallel: entry c of one belongs to entry c of the other. check is a small
// fingerprint of the generated values that main compares with the one the Python script prints.
struct Table {
    std::vector<std::string> names;
    std::vector<CellRef> cols;
    int64_t check = 0;
};

Table make_table() {
    Table t;
    t.names = {"id", "rnd", "flt", "ts", "cat", "skey", "s30", "flag"};
    IntBuilder id = int_builder_new(Kind::Int), rnd = int_builder_new(Kind::Int), ts = int_builder_new(Kind::Timestamp);
    FloatBuilder flt = float_builder_new();
    StrBuilder cat = str_builder_new(), skey = str_builder_new(), s30 = str_builder_new();
    BoolBuilder flag = bool_builder_new();
    int64_t rnd_sum = 0, ts_last = 0;
    uint64_t s30_chars = 0;
    char buf[64];
    for (uint64_t i = 0; i < ROWS; ++i) {
        int_builder_push(id, int64_t(i));
        int64_t r = int64_t(h(i, 1) % 1000);
        rnd_sum += r;
        int_builder_push(rnd, r);
        // The shift leaves 53 bits, which a double holds exactly; scaling by 2^-53 gives a value
        // in [0, 1), and the last factor stretches it to [0, 1000).
        float_builder_push(flt, double(h(i, 2) >> 11) * 0x1p-53 * 1000.0);
        // The jitter is at most 999 against a step of 1,000,000, so timestamps strictly increase,
        // and after the loop ts_last holds the last row's value for the check.
        ts_last = 1'600'000'000'000'000'000 + int64_t(i) * 1'000'000 + int64_t(h(i, 3) % 1000);
        int_builder_push(ts, ts_last);
        // Draws from 1,000 distinct strings. snprintf returns the length without the terminator,
        // which is the length pushed; the longest text built in this loop is 30 characters, well
        // within buf.
        int n = std::snprintf(buf, sizeof buf, "cat-%llu", (unsigned long long)(h(i, 4) % 1000));
        str_builder_push(cat, {buf, size_t(n)});
        n = std::snprintf(buf, sizeof buf, "k%llu", (unsigned long long)i);
        str_builder_push(skey, {buf, size_t(n)});
        // Sixteen hex digits plus fourteen make a fixed 30 characters: shifting by 8 leaves 56
        // bits, which never need more than 14 digits, and the zero padding fills shorter values.
        n = std::snprintf(buf, sizeof buf, "%016llx%014llx", (unsigned long long)h(i, 5),
                          (unsigned long long)(h(i, 6) >> 8));
        // Counts only the first 100 rows, so the total comes to 3,000 as long as the strings keep
        // their width.
        if (i < 100) s30_chars += uint64_t(n);
        str_builder_push(s30, {buf, size_t(n)});
        // About one row in ten is null. The null draw has its own salt, so it does not depend on
        // the value's draw.
        if (h(i, 8) % 10 == 0) bool_builder_push_null(flag);
        else bool_builder_push(flag, uint8_t(h(i, 7) & 1));
    }
    // The push order must follow t.names, because the writer pairs names and columns by index.
    t.cols.push_back(int_builder_finish(std::move(id)));
    t.cols.push_back(int_builder_finish(std::move(rnd)));
    t.cols.push_back(float_builder_finish(std::move(flt)));
    t.cols.push_back(int_builder_finish(std::move(ts)));
    t.cols.push_back(str_builder_finish(std::move(cat)));
    t.cols.push_back(str_builder_finish(std::move(skey)));
    t.cols.push_back(str_builder_finish(std::move(s30)));
    t.cols.push_back(bool_builder_finish(std::move(flag)));
    t.check = rnd_sum ^ ts_last ^ int64_t(s30_chars);
    return t;
}

// Ends the process and does not return; callers rely on that when they use a result right after
// checking it.
void die(const EngineError& e) {
    std::fprintf(stderr, "bench_native: %s\n", e.display().c_str());
    std::exit(1);
}

// Encodes and writes the table into dir (already empty); returns its bytes.
uint64_t write_table(const Table& t, const std::string& dir, uint64_t workers) {
    const uint64_t ncols = t.cols.size();
    Manifest m;
    m.total_rows = ROWS;
    // Sized before the lanes start, so each lane writes only its own entries here and in sizes,
    // without a lock and without a reallocation under another lane.
    m.columns.resize(ncols);
    std::vector<uint64_t> sizes(ncols);
    uint64_t lanes = std::min(workers, ncols);
    parallel_for(lanes, [&](uint64_t lane) {
        // Columns are dealt out in strides: with 3 lanes, lane 0 takes columns 0, 3 and 6, lane 1
        // takes 1, 4 and 7, and lane 2 takes 2 and 5.
        for (uint64_t c = lane; c < ncols; c += lanes) {
            std::vector<uint8_t> buf;
            write_column_header(buf);
            ManifestColumn& mc = m.columns[c];
            mc.name = t.names[c];
            mc.kind = t.cols[c]->kind_enum();
            mc.file = column_file_name(c);
            mc.records = write_column_records(t.cols[c].get(), buf);
            SketchRegisters regs{};
            ColumnSketch(t.cols[c].get(), regs);
            // The sketch follows the records at a multiple of 8. The extent records buf.size() as
            // its offset, so it must be taken after this padding and before the blob is appended.
            pad_to_8(buf);
            auto blob = encode_sketch_blob(regs);
            mc.extents.push_back({uint16_t(ExtentTag::Sketch), 0, 0, {{buf.size(), blob.size()}}});
            put_bytes(buf, blob.data(), blob.size());
            std::string path = join_table_path(dir, mc.file);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) die(EngineError::io_os(errno));
            if (auto r = write_all_fd(fd, buf); !r) die(r.error());
            ::close(fd);
            sizes[c] = buf.size();
        }
    });
    // Written after all lanes finish, since they fill in the record and extent lists that it
    // stores.
    if (auto r = write_manifest(dir, m); !r) die(r.error());
    // Encodes the manifest again only to count its bytes along with the column files.
    uint64_t total = encode_manifest(m).size();
    for (uint64_t s : sizes) total += s;
    return total;
}

// Maps, parses and decodes every column; returns a value of the decoded lanes.
uint64_t read_table(const std::string& dir, uint64_t workers) {
    auto m = read_manifest(dir);
    if (!m) die(m.error());
    const uint64_t ncols = m->columns.size();
    std::vector<uint64_t> acc(ncols);
    uint64_t lanes = std::min(workers, ncols);
    // Cleared before the lanes start, so a repeated timed call maps the files again instead of
    // reusing the previous round's mappings.
    file_mapping_cache_clear();
    parallel_for(lanes, [&](uint64_t lane) {
        for (uint64_t c = lane; c < ncols; c += lanes) {
            const ManifestColumn& mc = m->columns[c];
            auto map = map_column_file(join_table_path(dir, mc.file));
            if (!map) die(map.error());
            if (auto h = check_column_header(map->bytes()); !h) die(h.error());
            ColumnImage img{map->start, map->length, map->start, mc.kind};
            auto col = read_record_table(img, mc.records, mc.kind, m->total_rows, nullptr);
            // The decode below runs after this release, so it relies on col keeping alive any
            // mapped bytes it still refers to.
            mapping_release(map->start);
            if (!col) die(col.error());
            // Decodes the whole column, then keeps one number from it. The default branch serves
            // Int and Timestamp and reads the last value, so it needs at least one row.
            switch (mc.kind) {
                case Kind::Bool: acc[c] = vector_into_bool(col->get()).values.size(); break;
                case Kind::Float: acc[c] = vector_into_float(col->get()).values.size(); break;
                case Kind::Str: acc[c] = vector_into_str(col->get()).values.size(); break;
                default: acc[c] = uint64_t(vector_into_int(col->get()).values.back());
            }
        }
    });
    uint64_t s = 0;
    for (uint64_t a : acc) s += a;
    return s;
}

// Being volatile, it forces the stored result to be produced, so the compiler cannot drop the
// decode as unused.
volatile uint64_t sink;

// The UTF-8 check of a text column's records on a freshly mapped file: the
// same pass the record reader makes, run alone over the records' payloads
// (a Dict record's dictionary record included).
bool check_text_records(const Mapping& map, const ManifestColumn& mc) {
    bool ok = true;
    // Checks the record at off and returns where the next one starts: a 64-byte header, then the
    // payload rounded up to 8 bytes. A 13-byte payload at offset 128 leads to 128 + 64 + 16 = 208.
    // A failure only clears ok, so the pass still covers the remaining records and its timing
    // stays comparable.
    auto check_at = [&](uint64_t off) {
        const uint8_t* h = map.start + off;
        const auto e = Encoding(h[1]);
        ok &= text_payload_valid(e, h[2], load_le<uint64_t>(h + 8), load_le<uint64_t>(h + 24),
                                 load_le<uint64_t>(h + 40), load_le<uint64_t>(h + 48), h + 64);
        return off + 64 + (load_le<uint64_t>(h + 16) + 7) / 8 * 8;
    };
    // A Dict record is followed directly by its dictionary record, so the returned offset is
    // checked too; for other encodings it is ignored.
    for (const RecordRef& r : mc.records)
        if (uint64_t next = check_at(r.offset); Encoding(map.start[r.offset + 1]) == Encoding::Dict) check_at(next);
    return ok;
}

// Per text column: the read as read_native makes it (map the file, check and
// parse its records), the UTF-8 check alone, and the check's share of the read.
void utf8_figures(const std::string& dir) {
    auto m = read_manifest(dir);
    if (!m) die(m.error());
    for (const ManifestColumn& mc : m->columns) {
        if (mc.kind != Kind::Str) continue;
        const std::string path = join_table_path(dir, mc.file);
        // Times mapping and parsing only; no values are decoded here.
        double read = bench::best_seconds(5, [&] {
            file_mapping_cache_clear();
            auto map = map_column_file(path);
            if (!map) die(map.error());
            ColumnImage img{map->start, map->length, map->start, mc.kind, path};
            auto col = read_record_table(img, mc.records, mc.kind, m->total_rows, nullptr);
            if (!col) die(col.error());
            mapping_release(map->start);
        });
        // Maps the file anew each round, so the figure includes the mapping and the first touch of
        // its pages.
        double check = bench::best_seconds(5, [&] {
            file_mapping_cache_clear();
            auto map = map_column_file(path);
            if (!map) die(map.error());
            if (!check_text_records(*map, mc)) std::exit(1);
            mapping_release(map->start);
        });
        // The check's own work, over pages the mapping already holds: what the
        // cold figure adds is the first touch of the pages, which any use of
        // the column's values pays anyway.
        auto warm_map = map_column_file(path);
        if (!warm_map) die(warm_map.error());
        // An untimed pass touches the pages first, so the timed rounds below start from pages
        // already mapped in. The mapping must stay held until those rounds end.
        if (!check_text_records(*warm_map, mc)) std::exit(1);
        double warm = bench::best_seconds(5, [&] {
            if (!check_text_records(*warm_map, mc)) std::exit(1);
        });
        mapping_release(warm_map->start);
        // Like the first read, but it also decodes the strings, and it releases the mapping only
        // after the decode.
        double read_decode = bench::best_seconds(3, [&] {
            file_mapping_cache_clear();
            auto map = map_column_file(path);
            if (!map) die(map.error());
            ColumnImage img{map->start, map->length, map->start, mc.kind, path};
            auto col = read_record_table(img, mc.records, mc.kind, m->total_rows, nullptr);
            if (!col) die(col.error());
            sink = vector_into_str(col->get()).values.size();
            mapping_release(map->start);
        });
        const char* n = mc.name.c_str();
        std::printf("native_read_text_%s: %.2f ms\n", n, read * 1e3);
        std::printf("native_read_decode_text_%s: %.2f ms\n", n, read_decode * 1e3);
        std::printf("native_utf8_check_cold_%s: %.2f ms\n", n, check * 1e3);
        std::printf("native_utf8_check_warm_%s: %.2f ms\n", n, warm * 1e3);
        // Like is set against like: the warm check against the read alone, and the cold check,
        // which pays for touching the pages, against the read with decode, which pays for that
        // too.
        std::printf("native_utf8_check_warm_share_of_read_%s: %.3f ratio\n", n, warm / read);
        std::printf("native_utf8_check_cold_share_of_read_decode_%s: %.3f ratio\n", n, check / read_decode);
    }
}

}  // namespace

int main() {
    Table t = make_table();
    // The process id keeps the directories of concurrent runs apart.
    std::string dir = (std::filesystem::temp_directory_path() / ("dravik-bench-native-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    const uint64_t all = effective_workers();
    uint64_t bytes = 0;
    for (uint64_t workers : {uint64_t(1), all}) {
        // The write comes first because the read timed next needs its files. Each round truncates
        // and rewrites them, and bytes keeps the size from the last round.
        double w = bench::best_seconds(3, [&] { bytes = write_table(t, dir, workers); });
        double r = bench::best_seconds(3, [&] { sink = read_table(dir, workers); });
        std::string tag = workers == 1 ? "1_worker" : "all_workers";
        std::printf("native_write_%s: %.1f MB/s\n", tag.c_str(), double(bytes) / w / 1e6);
        std::printf("native_write_%s: %.0f rows/s\n", tag.c_str(), double(ROWS) / w);
        // Both MB/s figures divide by the size of the files, in units of 10^6 bytes, not by the
        // size of the decoded values.
        std::printf("native_read_decode_%s: %.1f MB/s\n", tag.c_str(), double(bytes) / r / 1e6);
        std::printf("native_read_decode_%s: %.0f rows/s\n", tag.c_str(), double(ROWS) / r);
    }
    // Reads the files left by the last write round, so it must come before the directory is
    // removed.
    utf8_figures(dir);
    std::printf("workers_all: %llu workers\n", (unsigned long long)all);
    std::printf("native_bytes: %llu bytes\n", (unsigned long long)bytes);

    // Parquet sizes of the same table, from the same formula in numpy.
    const char* py = std::getenv("DRAVIK_BENCH_PYTHON");
    // The script's path is relative, so the working directory matters. It receives the row count,
    // so both sides build the same number of rows, and the directory.
    std::string cmd = std::string(py ? py : ".venv/bin/python") + " bench/tools/native_parquet_sizes.py " +
                      std::to_string(ROWS) + " " + dir;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char line[256];
        unsigned long long zstd = 0, snappy = 0;
        long long check = 0;
        while (std::fgets(line, sizeof line, p)) {
            // Each line is tried against the three formats. sscanf leaves its target alone when
            // the text before the number differs, so the order of the script's lines does not
            // matter.
            std::sscanf(line, "parquet_zstd_bytes: %llu", &zstd);
            std::sscanf(line, "parquet_snappy_bytes: %llu", &snappy);
            std::sscanf(line, "formula_check: %lld", &check);
        }
        ::pclose(p);
        // Both sizes start at zero, so a script that fails to start or stops early ends in the
        // unavailable message rather than a division by zero.
        if (zstd && snappy) {
            std::printf("native_vs_parquet_zstd: %.3f ratio\n", double(bytes) / double(zstd));
            std::printf("native_vs_parquet_snappy: %.3f ratio\n", double(bytes) / double(snappy));
            if (check != t.check) std::printf("formula_check: mismatch (numpy %lld, C++ %lld)\n", check, (long long)t.check);
        } else {
            std::printf("native_vs_parquet: unavailable (run from the repository root with .venv)\n");
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
