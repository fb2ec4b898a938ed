// The whole-table writer, the appender and the streaming writer: round trips
// of every kind, the file layout, dictionary coding and the uniqueness flag,
// the safe swap, appends (tail rebuilding, dictionary growth, schema refusal,
// concurrency), re-blocking, global dictionaries of streamed text (the stored
// form, the dictionary passes and their Sym8For walkers, failed attempts) and
// the streaming writer's bounded memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "builder/builder.h"
#include "decode/decode.h"
#include "io/blockindex.h"
#include "io/native/append.h"
#include "io/native/manifest.h"
#include "io/native/reader.h"
#include "io/native/storage.h"
#include "io/native/writer.h"
#include "io/sketch.h"
#include "kernels/table.h"
#include "native_tmpdir.h"
#include "pool/reaper.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::native_test;
namespace fs = std::filesystem;

namespace {

CellRef ints(Kind k, uint64_t n, int64_t (*f)(uint64_t), bool nulls = false) {
    IntBuilder b = int_builder_new(k);
    for (uint64_t i = 0; i < n; ++i) {
        if (nulls && i % 7 == 3) int_builder_push_null(b);
        else int_builder_push(b, f(i));
    }
    return int_builder_finish(std::move(b));
}

CellRef strs(uint64_t n, std::string (*f)(uint64_t), bool nulls = false) {
    StrBuilder b = str_builder_new();
    for (uint64_t i = 0; i < n; ++i) {
        if (nulls && i % 5 == 1) str_builder_push_null(b);
        else str_builder_push(b, f(i));
    }
    return str_builder_finish(std::move(b));
}

CellRef table(std::vector<std::string> names, std::vector<CellRef> cols) {
    auto t = table_from_columns(names, std::move(cols));
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
}

const Cell* column(const CellRef& t, size_t i) { return t->children()[i + 1]; }

template <class T>
void expect_same(const Lanes<T>& a, const Lanes<T>& b) {
    ASSERT_EQ(a.validity, b.validity);
    ASSERT_EQ(a.values.size(), b.values.size());
    for (size_t i = 0; i < a.values.size(); ++i)
        if (a.validity[i]) ASSERT_EQ(a.values[i], b.values[i]) << "lane " << i;
}

void expect_tables_equal(const CellRef& a, const CellRef& b) {
    ASSERT_EQ(table_column_names(a.get()), table_column_names(b.get()));
    ASSERT_EQ(a->lanes, b->lanes);
    for (size_t i = 0; i + 1 < a->children().size(); ++i) {
        const Cell* x = column(a, i);
        const Cell* y = column(b, i);
        ASSERT_EQ(x->kind_enum(), y->kind_enum());
        switch (x->kind_enum()) {
            case Kind::Str: expect_same(vector_into_str(x), vector_into_str(y)); break;
            case Kind::Float: expect_same(vector_into_float(x), vector_into_float(y)); break;
            case Kind::Bool: expect_same(vector_into_bool(x), vector_into_bool(y)); break;
            default: expect_same(vector_into_int(x), vector_into_int(y)); break;
        }
    }
}

CellRef mixed(uint64_t n) {
    FloatBuilder fb = float_builder_new();
    BoolBuilder bb = bool_builder_new();
    for (uint64_t i = 0; i < n; ++i) {
        if (i % 9 == 0) {
            float_builder_push_null(fb);
            bool_builder_push_null(bb);
        } else {
            float_builder_push(fb, double(i) * 0.5);
            bool_builder_push(bb, i % 3 == 0);
        }
    }
    return table({"id", "low", "short", "long", "f", "b", "ts", "d"},
                 {ints(Kind::Int, n, [](uint64_t i) { return int64_t(i * 7 % 1000); }, true),
                  strs(n, [](uint64_t i) { return std::string(i % 3 == 0 ? "red" : i % 3 == 1 ? "green" : "blue"); },
                       true),
                  strs(n, [](uint64_t i) { return "s" + std::to_string(i); }, true),
                  strs(n, [](uint64_t i) { return std::string(20 + i % 5, 'x') + std::to_string(i); }, true),
                  float_builder_finish(std::move(fb)), bool_builder_finish(std::move(bb)),
                  ints(Kind::Timestamp, n, [](uint64_t i) { return int64_t(1'700'000'000'000'000'000 + i * 1000); }),
                  ints(Kind::Date, n, [](uint64_t i) { return int64_t(19000 + i / 100); }, true)});
}

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

std::string read_all(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(NativeWriter, RoundTripsEveryKindWithNulls) {
    TmpDir tmp;
    std::string dir = tmp.file("t");
    CellRef t = mixed(5000);
    ASSERT_TRUE(write_table_dir(t.get(), dir).has_value());
    auto back = read_native_table(dir);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    expect_tables_equal(t, *back);
    EXPECT_FALSE(exists(dir + ".tmp"));
    EXPECT_FALSE(exists(dir + ".old"));

    // The low-cardinality column is dictionary-coded.
    Manifest m = *read_manifest(dir);
    EXPECT_NE(m.columns[1].dict_extent(), nullptr);
    EXPECT_EQ(m.columns[2].dict_extent(), nullptr) << "distinct short strings stay plain";
    // Repeating ints get flag 0; timestamps 1000 ns apart span too wide a
    // range for the bitmap; floats never get one.
    auto flags = read_column_flags(dir, {"id", "ts", "f"});
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ(*flags, (std::vector<uint8_t>{0, COLUMN_FLAG_UNKNOWN, COLUMN_FLAG_UNKNOWN}));

    // Rewriting replaces the table.
    CellRef t2 = mixed(100);
    ASSERT_TRUE(write_table_dir(t2.get(), dir + "/").has_value());
    expect_tables_equal(t2, *read_native_table(dir));
    EXPECT_FALSE(exists(dir + ".old"));
}

TEST(NativeWriter, UniquenessFlagAndWideTables) {
    TmpDir tmp;
    CellRef uniq = ints(Kind::Int, 5000, [](uint64_t i) { return int64_t(i + 1); });
    CellRef rep = ints(Kind::Int, 5000, [](uint64_t i) { return int64_t(i == 4999 ? 17 : i + 1); });
    CellRef t = table({"u", "r", "far"}, {uniq, rep, ints(Kind::Int, 5000, [](uint64_t i) {
                          return int64_t(i == 0 ? 0 : i == 1 ? (int64_t(1) << 40) : 5);
                      })});
    ASSERT_TRUE(write_table_dir(t.get(), tmp.file("f")).has_value());
    auto flags = *read_column_flags(tmp.file("f"), {"u", "r", "far"});
    EXPECT_EQ(flags, (std::vector<uint8_t>{1, 0, COLUMN_FLAG_UNKNOWN}));

    std::vector<std::string> names;
    std::vector<CellRef> cols;
    for (int i = 0; i < 1001; ++i) {
        names.push_back("c" + std::to_string(i));
        cols.push_back(ints(Kind::Int, 3, [](uint64_t j) { return int64_t(j); }));
    }
    CellRef wide = table(names, cols);
    std::string w = tmp.file("wide");
    ASSERT_TRUE(write_table_dir(wide.get(), w).has_value());
    for (const char* f : {"c000.dvk", "c010.dvk", "c1000.dvk", "manifest.dvk"}) EXPECT_TRUE(exists(w + "/" + f)) << f;
    EXPECT_EQ(read_manifest(w)->columns.size(), 1001u);
}

TEST(NativeWriter, RefusesToReplaceWhatIsNotATable) {
    TmpDir tmp;
    CellRef t = mixed(10);
    // A directory without a manifest, a file and a link are left byte-identical.
    std::string plain_dir = tmp.file("home");
    fs::create_directory(plain_dir);
    write_bytes(plain_dir + "/precious.txt", std::string("keep me"));
    std::string file = tmp.file("file");
    write_bytes(file, std::string("data"));
    std::string target = tmp.file("real");
    ASSERT_TRUE(write_table_dir(t.get(), target).has_value());
    std::string link = tmp.file("link");
    fs::create_directory_symlink(target, link);
    for (const std::string& p : {plain_dir, file, link}) {
        auto r = write_table_dir(t.get(), p);
        ASSERT_FALSE(r.has_value()) << p;
        EXPECT_EQ(r.error().display(), "io error: " + p + " exists and is not a native table; refusing to replace it");
        EXPECT_FALSE(exists(p + ".tmp"));
    }
    EXPECT_EQ(read_all(plain_dir + "/precious.txt"), "keep me");
    EXPECT_EQ(read_all(file), "data");
    EXPECT_TRUE(fs::is_symlink(link));

    // A ".old" that is not a table is refused as well.
    fs::create_directory(target + ".old");
    EXPECT_FALSE(write_table_dir(t.get(), target).has_value());
    fs::remove(target + ".old");

    // A stale ".tmp" fails the write and stays.
    fs::create_directory(target + ".tmp");
    write_bytes(target + ".tmp/x", std::string("x"));
    auto r = write_table_dir(t.get(), target);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find(target + ".tmp"), std::string::npos);
    EXPECT_TRUE(exists(target + ".tmp/x"));
    EXPECT_TRUE(read_native_table(target).has_value());
}

namespace {
int swap_stop_step = 0;
bool swap_fallback = false;
bool stop_at_step(int step) { return step == 0 ? swap_fallback : step == swap_stop_step; }
}  // namespace

// A writer killed before any step of the swap leaves a table at the target:
// the old one before the exchange, the new one after it, and the next write
// clears what the killed one left and lands.
TEST(NativeWriter, KilledAtEverySwapStepLeavesATableAtItsPath) {
    swap_fallback = false;
    for (int step : {1, 2, 4}) {
        TmpDir tmp;
        const std::string dir = tmp.file("t");
        CellRef old_t = table({"i"}, {ints(Kind::Int, 10, [](uint64_t i) { return int64_t(i); })});
        CellRef new_t = table({"i"}, {ints(Kind::Int, 20, [](uint64_t i) { return int64_t(100 + i); })});
        CellRef third = table({"i"}, {ints(Kind::Int, 30, [](uint64_t i) { return int64_t(1000 + i); })});
        ASSERT_TRUE(write_table_dir(old_t.get(), dir).has_value());
        swap_stop_step = step;
        set_swap_step_hook(stop_at_step);
        auto killed = write_table_dir(new_t.get(), dir);
        set_swap_step_hook(nullptr);
        ASSERT_FALSE(killed.has_value()) << step;
        auto now = read_native_table(dir);
        ASSERT_TRUE(now.has_value()) << "step " << step << ": " << now.error().display();
        // The exchange is step 2: before it the old table stands, after it the new one.
        expect_tables_equal(*now, step <= 2 ? old_t : new_t);
        ASSERT_TRUE(write_table_dir(third.get(), dir).has_value()) << step;
        auto last = read_native_table(dir);
        ASSERT_TRUE(last.has_value());
        expect_tables_equal(*last, third);
        EXPECT_FALSE(exists(dir + ".tmp")) << step;
        EXPECT_FALSE(exists(dir + ".old")) << step;
    }
}

// Where the file system refuses the exchange, a kill between the two renames
// leaves both complete tables beside the path, and the next write lands.
TEST(NativeWriter, SwapFallbackKilledBetweenItsRenames) {
    TmpDir tmp;
    const std::string dir = tmp.file("t");
    CellRef old_t = table({"i"}, {ints(Kind::Int, 10, [](uint64_t i) { return int64_t(i); })});
    CellRef new_t = table({"i"}, {ints(Kind::Int, 20, [](uint64_t i) { return int64_t(100 + i); })});
    ASSERT_TRUE(write_table_dir(old_t.get(), dir).has_value());
    swap_fallback = true;
    swap_stop_step = 3;
    set_swap_step_hook(stop_at_step);
    EXPECT_FALSE(write_table_dir(new_t.get(), dir).has_value());
    EXPECT_FALSE(exists(dir));
    auto at_old = read_native_table(dir + ".old");
    auto at_tmp = read_native_table(dir + ".tmp");
    ASSERT_TRUE(at_old.has_value() && at_tmp.has_value());
    expect_tables_equal(*at_old, old_t);
    expect_tables_equal(*at_tmp, new_t);
    swap_stop_step = 0;  // the fallback runs through
    ASSERT_TRUE(write_table_dir(new_t.get(), dir).has_value());
    set_swap_step_hook(nullptr);
    swap_fallback = false;
    auto back = read_native_table(dir);
    ASSERT_TRUE(back.has_value());
    expect_tables_equal(*back, new_t);
    EXPECT_FALSE(exists(dir + ".tmp"));
}

// A leftover "<dir>.tmp" that no writer holds is removed by the next write;
// one a live writer holds keeps the error and stays.
TEST(NativeWriter, StaleTmpDirIsClearedLiveOneIsKept) {
    TmpDir tmp;
    const std::string dir = tmp.file("t");
    CellRef t = mixed(50);
    fs::create_directory(dir + ".tmp");
    write_bytes(dir + ".tmp/c000.dvk", std::string("half a column"));
    ASSERT_TRUE(write_table_dir(t.get(), dir).has_value());
    EXPECT_FALSE(exists(dir + ".tmp"));

    fs::create_directory(dir + ".tmp");
    write_bytes(dir + ".tmp/manifest.dvk", std::string("partial"));
    int held = ::open((dir + ".tmp").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto r = write_table_dir(t.get(), dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find(dir + ".tmp already exists"), std::string::npos) << r.error().display();
    EXPECT_TRUE(exists(dir + ".tmp/manifest.dvk"));
    ::close(held);  // the other writer dies
    ASSERT_TRUE(write_table_dir(t.get(), dir).has_value());
    EXPECT_FALSE(exists(dir + ".tmp"));
    auto back = read_native_table(dir);
    ASSERT_TRUE(back.has_value());
    expect_tables_equal(*back, t);
}

TEST(NativeAppend, RebuildsTheTailAndGrowsTheDictionary) {
    TmpDir tmp;
    std::string dir = tmp.file("a");
    auto name = [](uint64_t i) { return "k" + std::to_string(i % 200); };
    CellRef a = table({"x", "s"}, {ints(Kind::Int, 3000, [](uint64_t i) { return int64_t(i * 3); }),
                                   strs(3000, [](uint64_t i) { return "k" + std::to_string(i % 200); })});
    ASSERT_TRUE(write_table_dir(a.get(), dir).has_value());
    Manifest m0 = *read_manifest(dir);
    ASSERT_NE(m0.columns[1].dict_extent(), nullptr);
    // Give the int column an index-free flag to lose; it has one from the writer.
    EXPECT_NE(m0.columns[0].last_extent(ExtentTag::ColumnFlag), nullptr);

    CellRef b = table({"x", "s"}, {ints(Kind::Int, 1000, [](uint64_t i) { return int64_t(-int64_t(i)); }),
                                   strs(1000, [](uint64_t i) { return "n" + std::to_string(i % 100); })});
    ASSERT_TRUE(append_native_table(dir + "/", b.get()).has_value());
    Manifest m = *read_manifest(dir);
    EXPECT_EQ(m.total_rows, 4000u);
    ASSERT_EQ(m.columns[0].records.size(), 2u);
    EXPECT_EQ(m.columns[0].records[0].lanes, 2048u);
    EXPECT_EQ(m.columns[0].records[1].lanes, 1952u);
    EXPECT_EQ(m.columns[0].last_extent(ExtentTag::ColumnFlag), nullptr);
    EXPECT_EQ(m.columns[0].last_extent(ExtentTag::BlockIndex), nullptr);

    CellRef got = *read_native_table(dir);
    Lanes<std::string> s = vector_into_str(column(got, 1));
    for (uint64_t i = 0; i < 4000; ++i) ASSERT_EQ(s.values[i], i < 3000 ? name(i) : "n" + std::to_string((i - 3000) % 100));
    // 300 entries: the old first block keeps 1-byte codes, new blocks use 2 bytes.
    const Cell* sc = column(got, 1);
    ASSERT_EQ(sc->enc(), Encoding::Directory);
    EXPECT_EQ(sc->children()[0]->step & 0xff, 1u);
    EXPECT_EQ(sc->children()[1]->step & 0xff, 2u);
    EXPECT_EQ(sc->children()[0]->child_cell()->lanes, 300u);

    // A then B equals A+B written in one append.
    std::string one = tmp.file("one");
    ASSERT_TRUE(write_table_dir(a.get(), one).has_value());
    auto c = table_from_columns(std::vector<std::string>{"x", "s"},
                                {rebuild_vector(Kind::Int, std::vector<const Cell*>{column(b, 0)}),
                                 rebuild_vector(Kind::Str, std::vector<const Cell*>{column(b, 1)})});
    ASSERT_TRUE(append_native_table(one, c->get()).has_value());
    expect_tables_equal(*read_native_table(one), got);
}

TEST(NativeAppend, RefusesAnotherSchemaWithoutChangingAFile) {
    TmpDir tmp;
    std::string dir = tmp.file("a");
    CellRef a = table({"x", "y"}, {ints(Kind::Int, 10, [](uint64_t i) { return int64_t(i); }),
                                   ints(Kind::Int, 10, [](uint64_t i) { return int64_t(i); })});
    ASSERT_TRUE(write_table_dir(a.get(), dir).has_value());
    std::string before0 = read_all(dir + "/c000.dvk"), before_m = read_all(dir + "/manifest.dvk");
    for (CellRef bad : {table({"y", "x"}, {ints(Kind::Int, 1, [](uint64_t) { return int64_t(1); }),
                                           ints(Kind::Int, 1, [](uint64_t) { return int64_t(1); })}),
                        table({"x"}, {ints(Kind::Int, 0, [](uint64_t) { return int64_t(1); })}),
                        table({"x", "y"}, {ints(Kind::Int, 1, [](uint64_t) { return int64_t(1); }),
                                           strs(1, [](uint64_t) { return std::string("a"); })})}) {
        auto r = append_native_table(dir, bad.get());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "shape mismatch");
    }
    EXPECT_EQ(read_all(dir + "/c000.dvk"), before0);
    EXPECT_EQ(read_all(dir + "/manifest.dvk"), before_m);
}

TEST(NativeAppend, ConcurrentAppendsAllLand) {
    TmpDir tmp;
    std::string dir = tmp.file("c");
    CellRef empty = table({"batch", "v"}, {ints(Kind::Int, 0, [](uint64_t) { return int64_t(0); }),
                                           ints(Kind::Int, 0, [](uint64_t) { return int64_t(0); })});
    ASSERT_TRUE(write_table_dir(empty.get(), dir).has_value());
    constexpr int THREADS = 8, BATCHES = 10, ROWS = 1000;
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t)
        ts.emplace_back([&, t] {
            for (int b = 0; b < BATCHES; ++b) {
                IntBuilder ib = int_builder_new(Kind::Int), vb = int_builder_new(Kind::Int);
                for (int i = 0; i < ROWS; ++i) {
                    int_builder_push(ib, t * BATCHES + b);
                    int_builder_push(vb, i);
                }
                CellRef part = table({"batch", "v"}, {int_builder_finish(std::move(ib)), int_builder_finish(std::move(vb))});
                if (!append_native_table(dir, part.get())) failures++;
            }
        });
    for (auto& th : ts) th.join();
    EXPECT_EQ(failures.load(), 0);
    CellRef got = *read_native_table(dir);
    ASSERT_EQ(got->lanes, uint64_t(THREADS * BATCHES * ROWS));
    Lanes<int64_t> batch = vector_into_int(column(got, 0));
    std::vector<int> count(THREADS * BATCHES, 0);
    for (int64_t v : batch.values) count[size_t(v)]++;
    for (int c : count) EXPECT_EQ(c, ROWS);
}

// A scratch table written batch by batch reads back as its batches one after
// another (Int and text columns, whole-block batches and a short last one,
// a batch of no rows), and a batch of another schema is refused.
TEST(NativeAppend, ScratchTableBatchesReadBackInOrder) {
    TmpDir tmp;
    const std::string dir = tmp.file("run");
    auto batch = [](uint64_t from, uint64_t n) {
        IntBuilder x = int_builder_new(Kind::Int);
        StrBuilder s = str_builder_new();
        for (uint64_t i = from; i < from + n; ++i) {
            int_builder_push(x, int64_t(i * 7 + i % 3));
            str_builder_push(s, "v" + std::to_string(i));
        }
        return table({"x", "s"}, {int_builder_finish(std::move(x)), str_builder_finish(std::move(s))});
    };
    const std::vector<std::pair<uint64_t, uint64_t>> batches = {{0, 4096}, {4096, 0}, {4096, 2048}, {6144, 777}};
    auto run = ScratchTableAppender::create(dir, batch(0, 4096).get());
    ASSERT_TRUE(run.has_value());
    for (size_t b = 1; b < batches.size(); ++b)
        ASSERT_TRUE(run->append(batch(batches[b].first, batches[b].second).get()).has_value());
    auto bad = run->append(table({"x"}, {ints(Kind::Int, 1, [](uint64_t) { return int64_t(1); })}).get());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "shape mismatch");
    ASSERT_TRUE(run->finish().has_value());
    auto got = read_native_table(dir);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    expect_tables_equal(*got, batch(0, 6921));
    EXPECT_EQ(read_manifest(dir)->columns[0].records.size(), 4u);
}

#include "io/native/stream_writer.h"

TEST(NativeStreamWriter, ReblocksArrivingBlocksIntoFullRecords) {
    TmpDir tmp;
    std::string dir = tmp.file("s");
    std::vector<std::string> names{"i", "s"};
    std::vector<Kind> kinds{Kind::Int, Kind::Str};
    auto w = native_writer_open(dir, names, kinds);
    ASSERT_TRUE(w.has_value()) << w.error().display();
    EXPECT_TRUE(exists(dir + ".tmp"));
    uint64_t at = 0;
    for (uint64_t n : {1000u, 3000u, 0u, 500u}) {
        const uint64_t base = at;
        IntBuilder ib = int_builder_new(Kind::Int);
        StrBuilder sb = str_builder_new();
        for (uint64_t i = 0; i < n; ++i) {
            int_builder_push(ib, int64_t(base + i));
            str_builder_push(sb, i % 3 ? "x" : "yy");
        }
        std::vector<CellRef> cols{int_builder_finish(std::move(ib)), str_builder_finish(std::move(sb))};
        ASSERT_TRUE(native_writer_append_block(**w, cols).has_value());
        at += n;
    }
    ASSERT_TRUE(native_writer_finish(std::move(*w)).has_value());
    EXPECT_FALSE(exists(dir + ".tmp"));
    Manifest m = *read_manifest(dir);
    EXPECT_EQ(m.total_rows, 4500u);
    std::vector<uint64_t> lanes;
    for (const RecordRef& r : m.columns[0].records) lanes.push_back(r.lanes);
    EXPECT_EQ(lanes, (std::vector<uint64_t>{2048, 2048, 404}));
    Lanes<int64_t> got = vector_into_int(column(*read_native_table(dir), 0));
    for (uint64_t i = 0; i < 4500; ++i) ASSERT_EQ(got.values[i], int64_t(i));
    EXPECT_TRUE(estimate_distinct_counts(dir, {"i"}).value()[0].has_value());
    // The two-string column ends dictionary-coded in records of full blocks.
    ASSERT_NE(m.columns[1].dict_extent(), nullptr);
    std::vector<uint64_t> slanes;
    for (const RecordRef& r : m.columns[1].records) slanes.push_back(r.lanes);
    EXPECT_EQ(slanes, (std::vector<uint64_t>{2048, 2048, 404}));
    Lanes<std::string> sv = vector_into_str(column(*read_native_table(dir), 1));
    for (uint64_t i = 0; i < 4500; ++i) ASSERT_EQ(sv.values[i], (i < 1000 ? i : i < 4000 ? i - 1000 : i - 4000) % 3 ? "x" : "yy");
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().string().find(".dict"), std::string::npos);

    // A writer dropped before its finish leaves the old table and no ".tmp".
    auto w2 = native_writer_open(dir, names, kinds);
    ASSERT_TRUE(w2.has_value());
    w2->reset();
    EXPECT_FALSE(exists(dir + ".tmp"));
    EXPECT_EQ(read_native_table(dir).value()->lanes, 4500u);
    // A mismatched block is refused.
    auto w3 = native_writer_open(dir, names, kinds);
    std::vector<CellRef> bad{ints(Kind::Int, 2, [](uint64_t i) { return int64_t(i); }),
                             ints(Kind::Int, 2, [](uint64_t i) { return int64_t(i); })};
    EXPECT_FALSE(native_writer_append_block(**w3, bad).has_value());
}

namespace {

// Streams n rows of one Str column, in blocks of `step` rows, value(i) or null.
void stream_strings(const std::string& dir, uint64_t n, uint64_t step, std::string (*value)(uint64_t),
                    bool (*null)(uint64_t)) {
    auto w = native_writer_open(dir, {"s"}, {Kind::Str});
    ASSERT_TRUE(w.has_value()) << w.error().display();
    for (uint64_t at = 0; at < n; at += step) {
        StrBuilder sb = str_builder_new();
        for (uint64_t i = at; i < std::min(n, at + step); ++i) {
            if (null(i)) str_builder_push_null(sb);
            else str_builder_push(sb, value(i));
        }
        std::vector<CellRef> cols{str_builder_finish(std::move(sb))};
        ASSERT_TRUE(native_writer_append_block(**w, cols).has_value());
    }
    auto f = native_writer_finish(std::move(*w));
    ASSERT_TRUE(f.has_value()) << f.error().display();
}

std::vector<const Cell*> blocks_of(const Cell* column) {
    if (column->enc() == Encoding::Directory) {
        auto c = column->children();
        return std::vector<const Cell*>(c.begin(), c.end());
    }
    return {column};
}

}  // namespace

// A low-cardinality text column is recoded at finish against a dictionary of
// its own: GlobalDict records of 2048, 2048 and 904 lanes for 5000 rows,
// nulls as code 0 under a mask, and no ".gdict" scratch file in the table.
TEST(NativeStreamWriter, LowCardinalityTextGetsAGlobalDictionary) {
    TmpDir tmp;
    const std::string dir = tmp.file("g");
    auto value = [](uint64_t i) { return "colour-" + std::to_string(i * 7 % 40); };
    auto null = [](uint64_t i) { return i % 11 == 4 && i < 4096; };
    stream_strings(dir, 5000, 700, value, null);
    Manifest m = *read_manifest(dir);
    ASSERT_NE(m.columns[0].dict_extent(), nullptr);
    std::vector<uint64_t> lanes;
    for (const RecordRef& r : m.columns[0].records) lanes.push_back(r.lanes);
    EXPECT_EQ(lanes, (std::vector<uint64_t>{2048, 2048, 904}));
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension(), ".dvk") << e.path();
    CellRef t = read_native_table(dir).value();
    std::vector<const Cell*> blocks = blocks_of(column(t, 0));
    ASSERT_EQ(blocks.size(), 3u);
    for (const Cell* b : blocks) {
        EXPECT_EQ(b->enc(), Encoding::GlobalDict);
        EXPECT_EQ(b->step, 1u);  // 40 strings: 1-byte codes
    }
    EXPECT_TRUE(blocks[0]->has(attrs::HAS_NULLS));
    EXPECT_FALSE(blocks[2]->has(attrs::HAS_NULLS));
    Lanes<std::string> got = vector_into_str(column(t, 0));
    for (uint64_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(got.validity[i], null(i) ? 0 : 1) << i;
        if (!null(i)) ASSERT_EQ(got.values[i], value(i)) << i;
    }
}

// Code widths follow the dictionary size: 256 strings 1 byte, 257 two.
TEST(NativeStreamWriter, GlobalDictionaryCodeWidths) {
    for (auto [distinct, width] : {std::pair{256u, 1u}, std::pair{257u, 2u}}) {
        TmpDir tmp;
        const std::string dir = tmp.file("w");
        static uint64_t d;
        d = distinct;
        stream_strings(
            dir, 6000, 2048, [](uint64_t i) { return "value-number-" + std::to_string(i % d); },
            [](uint64_t) { return false; });
        CellRef t = read_native_table(dir).value();
        for (const Cell* b : blocks_of(column(t, 0))) {
            ASSERT_EQ(b->enc(), Encoding::GlobalDict);
            EXPECT_EQ(b->step, width) << distinct;
        }
        Lanes<std::string> got = vector_into_str(column(t, 0));
        EXPECT_EQ(got.values[5999], "value-number-" + std::to_string(5999 % distinct));
    }
}

// A column with every lane null is left as streamed; one of distinct strings
// reads back whichever form was kept, and neither leaves a scratch file.
TEST(NativeStreamWriter, TextLeftAsStreamed) {
    TmpDir tmp;
    const std::string nulls = tmp.file("n");
    stream_strings(nulls, 3000, 1000, [](uint64_t) { return std::string("x"); }, [](uint64_t) { return true; });
    Manifest mn = *read_manifest(nulls);
    EXPECT_EQ(mn.columns[0].dict_extent(), nullptr);
    EXPECT_EQ(read_native_table(nulls).value()->lanes, 3000u);
    const std::string unique = tmp.file("u");
    stream_strings(unique, 5000, 1000, [](uint64_t i) { return "u" + std::to_string(i); }, [](uint64_t) { return false; });
    Lanes<std::string> got = vector_into_str(column(read_native_table(unique).value(), 0));
    EXPECT_EQ(got.values[4321], "u4321");
    for (const auto& e : fs::directory_iterator(unique)) EXPECT_EQ(e.path().extension(), ".dvk") << e.path();
}

// The files a write lets go (the streamed form a dictionary replaces, a
// refused dictionary's scratch file, the replaced table's files) lose their
// names at once and are closed on the release thread: once it drains, no
// descriptor of theirs is left open, and only the new table's files remain.
namespace {

uint64_t open_fds() {
    uint64_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

TEST(NativeStreamWriter, LetGoFilesCloseOnTheReleaseThread) {
    TmpDir tmp;
    const std::string dir = tmp.file("r");
    release_drain();
    const uint64_t before = open_fds();
    stream_strings(dir, 5000, 700, [](uint64_t i) { return "colour-" + std::to_string(i % 40); },
                   [](uint64_t) { return false; });
    ASSERT_NE(read_manifest(dir)->columns[0].dict_extent(), nullptr);
    stream_strings(dir, 5000, 1000, [](uint64_t i) { return "u" + std::to_string(i); }, [](uint64_t) { return false; });
    ASSERT_EQ(read_manifest(dir)->columns[0].dict_extent(), nullptr) << "the dictionary attempt is refused";
    CellRef t = mixed(3000);
    ASSERT_TRUE(write_table_dir(t.get(), dir).has_value());
    EXPECT_FALSE(exists(dir + ".tmp"));
    EXPECT_FALSE(exists(dir + ".old"));
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension(), ".dvk") << e.path();
    release_drain();
    EXPECT_EQ(open_fds(), before);
    expect_tables_equal(t, read_native_table(dir).value());
}

TEST(NativeStreamWriter, AWideReplacedTableHoldsFewDescriptors) {
    TmpDir tmp;
    const std::string dir = tmp.file("w");
    std::vector<std::string> names;
    std::vector<CellRef> cols;
    for (int k = 0; k < 100; ++k) {
        names.push_back("c" + std::to_string(k));
        cols.push_back(ints(Kind::Int, 3000, [](uint64_t i) { return int64_t(i * 7919 % 100003); }));
    }
    CellRef t = table(names, cols);
    ASSERT_TRUE(write_table_dir(t.get(), dir).has_value());
    uint64_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
    ASSERT_GT(files, 64u);
    release_drain();
    const uint64_t before = open_fds();
    // The release thread held while the table is replaced, so the
    // descriptors handed to it stay open until the count below (bounded:
    // where no thread can be had the item is freed on this one).
    struct Held : Released {
        std::shared_future<void> go;
        ~Held() override { go.wait_for(std::chrono::seconds(30)); }
    };
    std::promise<void> go;
    struct Let {
        std::promise<void>& p;
        ~Let() { p.set_value(); }
    };
    uint64_t held_open = 0;
    {
        Let let{go};
        auto held = std::make_unique<Held>();
        held->go = go.get_future().share();
        release_in_background(std::move(held));
        ASSERT_TRUE(write_table_dir(t.get(), dir).has_value());
        held_open = open_fds();
    }
    release_drain();
    EXPECT_GT(held_open, before) << "the largest files are freed on the release thread";
    EXPECT_LE(held_open, before + 64);
    EXPECT_EQ(open_fds(), before);
    EXPECT_FALSE(exists(dir + ".old"));
    expect_tables_equal(t, read_native_table(dir).value());
}


namespace {

uint64_t status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n));
    return 0;
}

// How far the peak resident set of a child process rises above its starting
// size while it streams n distinct Ints (in 2048-row blocks) into a table.
uint64_t stream_peak_growth_kib(const std::string& dir, uint64_t n) {
    int fds[2];
    if (::pipe(fds) != 0) return UINT64_MAX;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        uint64_t report = UINT64_MAX;
        {
            std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts at the current size
            const uint64_t base = status_kib("VmRSS:");
            auto w = native_writer_open(dir, {"v"}, {Kind::Int});
            bool ok = w.has_value();
            std::vector<int64_t> vals(BLOCK_LANES);
            for (uint64_t at = 0; ok && at < n; at += BLOCK_LANES) {
                const uint64_t m = std::min<uint64_t>(BLOCK_LANES, n - at);
                for (uint64_t i = 0; i < m; ++i) vals[i] = int64_t((at + i) * 0x9E3779B97F4A7C15ull);
                IntBuilder b = int_builder_new(Kind::Int);
                int_builder_extend(b, std::span<const int64_t>(vals.data(), m));
                std::vector<CellRef> cols{int_builder_finish(std::move(b))};
                ok = native_writer_append_block(**w, cols).has_value();
            }
            ok = ok && native_writer_finish(std::move(*w)).has_value();
            if (ok) report = status_kib("VmHWM:") - base;
        }
        (void)!::write(fds[1], &report, sizeof report);
        ::_exit(0);
    }
    ::close(fds[1]);
    uint64_t got = UINT64_MAX;
    if (::read(fds[0], &got, sizeof got) != sizeof got) got = UINT64_MAX;
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return got;
}

}  // namespace

// The streaming writer's memory does not grow with the rows it writes: one
// pending block per column, the record list and the block-index builder,
// which gives up at its pair cap. 5e7 distinct Ints (400 MB of values) peak
// no higher than 6e6 do (both past the cap).
TEST(NativeStreamWriter, PeakMemoryStaysBoundedOverManyDistinctInts) {
    if (dravik::test_util::ADDRESS_SANITIZED)
        GTEST_SKIP() << "resident sizes under AddressSanitizer say nothing about the writer";
    TmpDir tmp;
    const uint64_t small = stream_peak_growth_kib(tmp.file("small"), 6'000'000);
    const uint64_t large = stream_peak_growth_kib(tmp.file("large"), 50'000'000);
    ASSERT_NE(small, UINT64_MAX);
    ASSERT_NE(large, UINT64_MAX);
    EXPECT_EQ(read_manifest(tmp.file("large")).value().total_rows, 50'000'000u);
    EXPECT_LT(large, small + 32 * 1024) << "peak growth " << small << " KiB at 1e7 rows, " << large << " KiB at 5e7";
    EXPECT_LT(large, 256 * 1024u);
}

// ---- dictionary passes of the streaming writer ----

#include "io/native/stream_dict.h"

namespace {

// A symbol's string as the passes must see it: its bytes most significant
// first, cut after the last non-zero byte (symbol 0 is the empty string).
std::string symbol_text(uint64_t s) {
    std::string out;
    for (int k = 7; k >= 0; --k) out.push_back(char((s >> (8 * k)) & 0xff));
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
}

std::vector<std::string> entries_of(const DictEntries& e) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < e.size(); ++i) out.emplace_back(e.at(i));
    return out;
}

}  // namespace

// Both Sym8For instances hand over exactly what a lane-by-lane decode gives,
// in lane order, at every width, for blocks shorter than one fast step, just
// past it and full, with and without a mask: the intern pass meets the
// strings in first-seen order (symbol 0 as the empty string, nulls never),
// and the coding pass writes each lane's code - flushing 2048 pending codes
// as one record in the middle of a block.
class NativeDictWalkers : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NativeDictWalkers, EqualADecodedReference) {
    const uint32_t w = GetParam();
    TmpDir tmp;
    for (uint64_t n : {5ull, 32ull, 33ull, 100ull, 2048ull}) {
        for (bool masked : {false, true}) {
            std::mt19937_64 rng(w * 977 + n * 2 + masked);
            std::vector<uint64_t> pool(5);
            for (auto& p : pool) p = rng() & width_mask(w);
            std::vector<uint64_t> codes(n);
            for (auto& c : codes) c = rng() % 2 ? pool[rng() % pool.size()] : rng() & width_mask(w);
            const uint64_t base = 0 - pool[0];  // pool[0] is the empty string
            std::vector<uint8_t> packed = pack_bits(codes, w);
            std::vector<uint8_t> mask(MASK_BYTES, 0xff);
            if (masked)
                for (auto& m : mask) m = uint8_t(rng() | rng());
            auto valid = [&](uint64_t i) { return !masked || mask_lane(mask.data(), i); };

            DictPass want;
            std::vector<uint32_t> want_codes;
            for (uint64_t i = 0; i < n; ++i) {
                if (!valid(i)) continue;
                dict_intern_visit(want, symbol_text(base + codes[i]));
            }
            for (uint64_t i = 0; i < n; ++i)
                want_codes.push_back(valid(i) ? dict_find(want.map, want.distinct, symbol_text(base + codes[i])) : 0);

            DictPass got;
            NativeDictSym8State is{{uint8_t(masked), mask.data()}, &got};
            uint64_t lane = 0;
            Sym8WalkEnv<NativeDictSym8State> ienv{&is, &lane, &base};
            unpack_each_native_dict_sym8(packed.data(), packed.size(), w, n, ienv);
            EXPECT_EQ(lane, n);
            ASSERT_EQ(entries_of(got.distinct), entries_of(want.distinct)) << "w=" << w << " n=" << n;

            // Pending codes that the block's lanes fill past 2048.
            const uint64_t before = n > 40 ? BLOCK_LANES - 40 : 0;
            const std::string file = tmp.file("codes");
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            CodePass pass;
            pass.dict = &want;
            pass.codes.assign(before, 0);
            pass.validity.assign(before, 1);
            pass.target = CodeBlockTarget{want.distinct.size(), {}, 16, fd};
            DictPassSym8State cs{{uint8_t(masked), mask.data()}, &pass};
            lane = 0;
            Sym8WalkEnv<DictPassSym8State> cenv{&cs, &lane, &base};
            unpack_each_native_str_visit(packed.data(), packed.size(), w, n, cenv);
            ::close(fd);
            EXPECT_EQ(lane, n);
            ASSERT_TRUE(pass.result);
            std::vector<uint32_t> all(before, 0);
            all.insert(all.end(), want_codes.begin(), want_codes.end());
            std::vector<uint8_t> all_valid(before, 1);
            for (uint64_t i = 0; i < n; ++i) all_valid.push_back(valid(i));
            const uint64_t flushed = all.size() >= BLOCK_LANES ? BLOCK_LANES : 0;
            EXPECT_EQ(pass.target.records.size(), flushed ? 1u : 0u);
            if (flushed) {
                EXPECT_EQ(pass.target.records[0].offset, 16u);
                EXPECT_EQ(pass.target.records[0].lanes, BLOCK_LANES);
                EXPECT_EQ(pass.target.offset - 16, fs::file_size(file));
            }
            EXPECT_EQ(pass.codes, std::vector<uint32_t>(all.begin() + long(flushed), all.end()));
            EXPECT_EQ(pass.validity, std::vector<uint8_t>(all_valid.begin() + long(flushed), all_valid.end()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Widths1To64, NativeDictWalkers, ::testing::Range(uint32_t(1), uint32_t(65)));

// A lookup that meets its string's hash compares every byte of the entry
// behind it: entries one byte off at any place, or a byte longer, filed
// under the string's own hash are passed over, and the string itself after
// them is found.
TEST(NativeDictPasses, LookupsCompareEveryByteOfAnEntryOfEqualHash) {
    for (uint64_t n = 0; n <= 40; ++n) {
        std::string t;
        for (uint64_t i = 0; i < n; ++i) t.push_back(char('a' + (i * 7 + n) % 26));
        const uint64_t h = dict_string_hash(t);
        DictMap map;
        DictEntries entries;
        for (uint64_t i = 0; i < n; ++i) {
            std::string off = t;
            off[i] = char(off[i] ^ 0x20);
            entries.push(off);
            map.insert(h, uint32_t(entries.size() - 1));
        }
        entries.push(t + "!");
        map.insert(h, uint32_t(entries.size() - 1));
        EXPECT_EQ(dict_find(map, entries, t), UINT32_MAX) << n;
        entries.push(t);
        map.insert(h, uint32_t(entries.size() - 1));
        EXPECT_EQ(dict_find(map, entries, t), uint32_t(n + 1)) << n;
    }
}

// The coding pass takes a lane's code from its hash alone only while no two
// entries share a hash: once an entry sits under another string's hash ahead
// of it, both ways of walking a column (symbol blocks and the string-leaf
// walk) compare bytes, and the batches of the latter keep lane order across
// nulls.
TEST(NativeDictPasses, CodingComparesBytesOnceEntriesShareAHash) {
    for (const std::string stem : {"ab", "a text longer than any symbol"}) {
        const std::string a = stem + "1", b = stem + "2";
        DictPass d;
        d.distinct.push("decoy");
        d.map.insert(dict_string_hash(a), 0);
        dict_intern_visit(d, a);
        dict_intern_visit(d, b);
        ASSERT_EQ(entries_of(d.distinct), (std::vector<std::string>{"decoy", a, b}));
        ASSERT_TRUE(d.map.shared_hash);
        StrBuilder sb = str_builder_new();
        std::vector<uint32_t> want;
        std::vector<uint8_t> want_valid;
        for (uint64_t i = 0; i < 100; ++i) {
            if (i % 7 == 3) {
                str_builder_push_null(sb);
                want.push_back(0);
                want_valid.push_back(0);
                continue;
            }
            str_builder_push(sb, i % 3 ? a : b);
            want.push_back(i % 3 ? 1 : 2);
            want_valid.push_back(1);
        }
        CellRef col = str_builder_finish(std::move(sb));
        std::vector<uint8_t> bytes;
        CodePass pass;
        pass.dict = &d;
        pass.target = CodeBlockTarget{d.distinct.size(), {}, 0, -1, &bytes};
        dict_code_column(pass, col.get());
        ASSERT_TRUE(pass.result);
        EXPECT_EQ(pass.codes, want) << stem;
        EXPECT_EQ(pass.validity, want_valid) << stem;
    }
}

// The intern pass over a column of several blocks, long texts and symbols
// in turn, each block ending with strings first seen there, gives the
// entries of a walk that interns lane by lane.
TEST(NativeDictPasses, InternLeavesKeepsFirstSeenOrderAcrossBlocks) {
    StrBuilder sb = str_builder_new();
    const uint64_t lanes[] = {BLOCK_LANES, BLOCK_LANES, BLOCK_LANES, 1000};
    for (uint64_t blk = 0; blk < 4; ++blk)
        for (uint64_t i = 0; i < lanes[blk]; ++i) {
            const bool tail = i + 9 >= lanes[blk];
            if (i % 11 == 5) str_builder_push_null(sb);
            else if (blk % 2) str_builder_push(sb, (tail ? "t" : "s") + std::to_string(tail ? blk * 10 + i % 10 : i % 20));
            else str_builder_push(sb, std::string(tail ? "a tail value " : "a long value ") + std::to_string(tail ? i : i % 50));
        }
    CellRef col = str_builder_finish(std::move(sb));
    DictPass want;
    visit_column_strings(col.get(), [&](std::optional<std::string_view> s) { dict_intern_visit(want, s); });
    DictPass got;
    dict_intern_column(got, col.get());
    EXPECT_FALSE(got.overflow);
    EXPECT_EQ(entries_of(got.distinct), entries_of(want.distinct));
}

// Both passes over columns whose blocks are Dict blocks (few strings per
// block, with nulls, the blocks showing their strings in orders of their own
// and sharing some) agree with a walk lane by lane: the entries in
// first-seen order, each lane's code and validity.
TEST(NativeDictPasses, DictBlocksAgreeWithALaneWalk) {
    struct Case {
        const char* name;
        uint64_t lanes;
        std::function<std::optional<std::string>(uint64_t)> at;
    };
    const Case cases[] = {
        {"shared texts", 3 * BLOCK_LANES + 77,
         [](uint64_t i) -> std::optional<std::string> {
             if (i % 13 == 4) return std::nullopt;
             return "a text long enough for a dictionary " + std::to_string((i * 7919 + i / BLOCK_LANES) % 40);
         }},
        {"new per block", 4 * BLOCK_LANES,
         [](uint64_t i) -> std::optional<std::string> {
             const uint64_t blk = i / BLOCK_LANES;
             if (i % 5 == 0) return std::nullopt;
             return "a value seen from block " + std::to_string(blk + (i % 3)) + " in turn " + std::to_string(i % 4);
         }},
        {"no nulls, descending", 2 * BLOCK_LANES + 1,
         [](uint64_t i) -> std::optional<std::string> {
             return "a text long enough for a dictionary " + std::to_string(300 - i % 300);
         }},
    };
    for (const Case& c : cases) {
        StrBuilder sb = str_builder_new();
        for (uint64_t i = 0; i < c.lanes; ++i) {
            if (auto v = c.at(i)) str_builder_push(sb, *v);
            else str_builder_push_null(sb);
        }
        // Blocks in their stored encodings, as a column read back holds them.
        CellRef built = str_builder_finish(std::move(sb));
        std::vector<CellRef> stored;
        uint64_t dict_blocks = 0;
        bool nulls = false;
        for (const Cell* b : blocks_of(built.get())) {
            CellRef e = encode_cell_for_storage(b);
            stored.push_back(e ? std::move(e) : CellRef::retain(const_cast<Cell*>(b)));
            dict_blocks += stored.back()->enc() == Encoding::Dict;
            nulls |= (stored.back()->attrs & attrs::HAS_NULLS) != 0;
        }
        ASSERT_GE(dict_blocks, 2u) << c.name;
        CellRef col = directory_cell(Kind::Str, std::move(stored), c.lanes, nulls);

        DictPass want;
        visit_column_strings(col.get(), [&](std::optional<std::string_view> s) { dict_intern_visit(want, s); });
        DictPass got;
        dict_intern_column(got, col.get());
        EXPECT_EQ(entries_of(got.distinct), entries_of(want.distinct)) << c.name;

        std::vector<uint8_t> want_bytes, bytes;
        CodePass ref, pass;
        ref.dict = pass.dict = &want;
        ref.target = CodeBlockTarget{want.distinct.size(), {}, 0, -1, &want_bytes};
        pass.target = CodeBlockTarget{want.distinct.size(), {}, 0, -1, &bytes};
        visit_column_strings(col.get(), [&](std::optional<std::string_view> s) { dict_code_push_file(ref, s); });
        dict_code_column(pass, col.get());
        ASSERT_TRUE(ref.result);
        ASSERT_TRUE(pass.result);
        ASSERT_EQ(ref.target.records.size(), c.lanes / BLOCK_LANES) << c.name;
        EXPECT_EQ(bytes, want_bytes) << c.name;
        EXPECT_EQ(pass.codes, ref.codes) << c.name;
        EXPECT_EQ(pass.validity, ref.validity) << c.name;
    }
}

// The intern pass keeps strings in first-seen order, tells the empty string
// from null, accepts the millionth distinct string and overflows at the next,
// after which nothing changes; the coding pass keeps its first write error
// and appends nothing after it.
TEST(NativeDictPasses, OverflowAndFirstError) {
    DictPass p;
    for (const char* s : {"b", "a", "b", ""}) dict_intern_visit(p, std::string_view(s));
    dict_intern_visit(p, std::nullopt);
    EXPECT_EQ(entries_of(p.distinct), (std::vector<std::string>{"b", "a", ""}));
    for (uint64_t i = p.distinct.size(); i < GDICT_MAX_DISTINCT; ++i) dict_intern_visit(p, "v" + std::to_string(i));
    EXPECT_FALSE(p.overflow);
    EXPECT_EQ(p.distinct.size(), GDICT_MAX_DISTINCT);
    dict_intern_visit(p, std::string_view("one more"));
    EXPECT_TRUE(p.overflow);
    dict_intern_visit(p, std::string_view("and another"));
    EXPECT_EQ(p.distinct.size(), GDICT_MAX_DISTINCT);

    DictPass d;
    dict_intern_visit(d, std::string_view("x"));
    CodePass pass;
    pass.dict = &d;
    pass.target = CodeBlockTarget{1, {}, 16, -1};  // every write fails
    for (uint64_t i = 0; i < BLOCK_LANES + 10; ++i)
        dict_code_push_file(pass, i % 3 ? std::optional<std::string_view>("x") : std::nullopt);
    ASSERT_FALSE(pass.result);
    EXPECT_EQ(pass.result.error().variant(), EngineError::Variant::Io);
    EXPECT_EQ(pass.codes.size(), BLOCK_LANES);
}

namespace {

std::vector<Encoding> block_encodings(const Cell* column) {
    std::vector<Encoding> out;
    for (const Cell* b : blocks_of(column)) out.push_back(b->enc());
    return out;
}

}  // namespace

// What a streamed text column is stored as, read back from the manifest and
// the column file: under the estimate gate and smaller coded, GlobalDict
// records behind a dictionary extent (the first extent, its reserved words
// 0, its plain records covering every distinct string); under the gate but
// not smaller, the streamed records; over the gate, the streamed records even
// though a dictionary would have been smaller. Strings repeat twice, so the
// coded form halves the wide columns.
TEST(NativeStreamWriter, StoredFormFollowsTheGateAndTheSize) {
    TmpDir tmp;
    static uint64_t distinct;
    auto wide = [](uint64_t i) { return "a fairly long text value, number " + std::to_string(i % distinct); };
    auto never = [](uint64_t) { return false; };
    struct Case {
        const char* name;
        uint64_t distinct;
        bool wide;
        bool coded;
    };
    for (const Case& c : {Case{"under", 430000, true, true}, Case{"over", 580000, true, false},
                          Case{"unique_short", 0, false, false}}) {
        const std::string dir = tmp.file(c.name);
        distinct = c.distinct;
        const uint64_t rows = c.wide ? 2 * c.distinct : 20000;
        if (c.wide) stream_strings(dir, rows, 2048, wide, never);
        else stream_strings(dir, rows, 1000, [](uint64_t i) { return "u" + std::to_string(i); }, never);
        Manifest m = *read_manifest(dir);
        const ManifestColumn& col = m.columns[0];
        CellRef t = read_native_table(dir).value();
        std::vector<Encoding> encs = block_encodings(column(t, 0));
        EXPECT_EQ(m.total_rows, rows);
        if (c.coded) {
            ASSERT_NE(col.dict_extent(), nullptr) << c.name;
            const SideExtent& e = col.extents[0];
            EXPECT_TRUE(e.tag == uint16_t(ExtentTag::DictRecords) || e.tag == uint16_t(ExtentTag::DictFsst));
            EXPECT_EQ(e.reserved_a, 0u);
            EXPECT_EQ(e.reserved_b, 0u);
            if (e.tag == uint16_t(ExtentTag::DictRecords)) {
                uint64_t lanes = 0;
                for (const ExtentPiece& p : e.pieces) lanes += p.length;
                EXPECT_EQ(lanes, c.distinct);
            }
            EXPECT_EQ(col.extents[1].tag, uint16_t(ExtentTag::Sketch));
            for (Encoding enc : encs) ASSERT_EQ(enc, Encoding::GlobalDict) << c.name;
            EXPECT_EQ(blocks_of(column(t, 0))[0]->step, 4u);  // more than 65536 strings
        } else {
            EXPECT_EQ(col.dict_extent(), nullptr) << c.name;
            EXPECT_EQ(col.extents[0].tag, uint16_t(ExtentTag::Sketch));
            for (Encoding enc : encs) ASSERT_NE(enc, Encoding::GlobalDict) << c.name;
            if (!c.wide)
                for (Encoding enc : encs) ASSERT_EQ(enc, Encoding::Sym8For) << c.name;
        }
        Lanes<std::string> got = vector_into_str(column(t, 0));
        for (uint64_t i : {uint64_t(0), rows / 3, rows - 1})
            EXPECT_EQ(got.values[i], c.wide ? wide(i) : "u" + std::to_string(i)) << c.name;
        for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension(), ".dvk") << e.path();
    }
}

// The sketch a streamed text column keeps has the registers of every lane's
// string: blocks stored as Dict blocks (few long strings, with nulls, some
// new in each block) and blocks of strings seen once, side by side.
TEST(NativeStreamWriter, SketchOfAStreamedTextColumnCoversEveryLane) {
    TmpDir tmp;
    const std::string dir = tmp.file("t");
    auto value = [](uint64_t i) {
        if ((i / BLOCK_LANES) % 3 == 2) return "a string seen once, number " + std::to_string(i);
        return "a long text in few forms " + std::to_string(i % 17 + (i / BLOCK_LANES) * 5);
    };
    auto null = [](uint64_t i) { return i % 9 == 2; };
    const uint64_t rows = 7 * BLOCK_LANES + 300;
    stream_strings(dir, rows, 1500, value, null);
    StrBuilder sb = str_builder_new();
    for (uint64_t i = 0; i < rows; ++i) {
        if (null(i)) str_builder_push_null(sb);
        else str_builder_push(sb, value(i));
    }
    CellRef all = str_builder_finish(std::move(sb));
    SketchRegisters want{};
    ColumnSketch(all.get(), want);

    Manifest m = *read_manifest(dir);
    const ManifestColumn& col = m.columns[0];
    const SideExtent* sketch = nullptr;
    for (const SideExtent& e : col.extents)
        if (e.tag == uint16_t(ExtentTag::Sketch)) sketch = &e;
    ASSERT_NE(sketch, nullptr);
    ASSERT_EQ(sketch->pieces.size(), 1u);
    std::ifstream f(dir + "/" + col.file, std::ios::binary);
    std::vector<uint8_t> bytes(sketch->pieces[0].length);
    f.seekg(std::streamoff(sketch->pieces[0].offset));
    f.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(f.good());
    std::optional<SketchRegisters> got = parse_sketch_blob(bytes);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == want);
}

// A dictionary attempt that fails (its scratch file cannot be created) ends
// the finish with the error; the old table stays, and neither the temporary
// directory nor a scratch file is left.
TEST(NativeStreamWriter, FailedDictionaryAttemptLeavesTheOldTable) {
    TmpDir tmp;
    const std::string dir = tmp.file("t");
    stream_strings(dir, 3000, 1000, [](uint64_t i) { return "old" + std::to_string(i % 3); },
                   [](uint64_t) { return false; });
    auto w = native_writer_open(dir, {"s"}, {Kind::Str});
    ASSERT_TRUE(w.has_value());
    std::vector<CellRef> cols{strs(5000, [](uint64_t i) { return "new" + std::to_string(i % 5); })};
    ASSERT_TRUE(native_writer_append_block(**w, cols).has_value());
    fs::create_directory(dir + ".tmp/c000.dvk.gdict");
    auto f = native_writer_finish(std::move(*w));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().variant(), EngineError::Variant::Io);
    EXPECT_FALSE(exists(dir + ".tmp"));
    Lanes<std::string> got = vector_into_str(column(read_native_table(dir).value(), 0));
    ASSERT_EQ(got.values.size(), 3000u);
    EXPECT_EQ(got.values[2999], "old2");
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().string().find(".gdict"), std::string::npos) << e.path();
}
