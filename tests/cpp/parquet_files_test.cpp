// Paths of columnar interchange files: listing a directory tree (with a link
// cycle), opening files and their schema agreement.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "io/parquet/files.h"
#include "native_tmpdir.h"
#include "parquet_bytes.h"

using namespace dravik;
using namespace dravik::parquet_test;

namespace {

void write_file(const std::string& path, const Bytes& b) {
    native_test::write_bytes(path, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

Bytes one_column_file(std::vector<std::pair<std::string, int32_t>> cols) {
    std::vector<ColumnSpec> specs;
    for (auto& [name, type] : cols) specs.push_back({name, type, 0, std::nullopt, {{page({0, 1, 0, le<int64_t>({1})})}}});
    return build_file(specs, {1});
}

}  // namespace

TEST(ParquetFiles, ListsTreeInByteOrderAndCutsLinkCycles) {
    native_test::TmpDir dir;
    const Bytes f = one_column_file({{"x", 2}});
    std::filesystem::create_directory(dir.file("sub"));
    for (const char* name : {"b.parquet", "a.parquet", "sub/c.parquet", "A.PARQUET", "notes.txt"})
        write_file(dir.file(name), f);
    std::filesystem::create_directory_symlink(dir.path(), dir.file("loop"));
    std::filesystem::create_directory_symlink(dir.file("sub"), dir.file("sub/up"));
    auto r = list_parquet_paths(dir.path());
    ASSERT_TRUE(r) << r.error().display();
    // sub/up is a link to sub itself, on the walk above it; loop likewise.
    EXPECT_EQ(*r, (std::vector<std::string>{dir.file("a.parquet"), dir.file("b.parquet"), dir.file("sub/c.parquet")}));
    // A regular file is its own path whatever its name.
    write_file(dir.file("sub/data.bin"), f);
    EXPECT_EQ(*list_parquet_paths(dir.file("sub/data.bin")), std::vector<std::string>{dir.file("sub/data.bin")});
    auto files = open_parquet_files(dir.path());
    ASSERT_TRUE(files) << files.error().display();
    EXPECT_EQ(files->size(), 3u);
    EXPECT_EQ(*open_parquet_file(dir.path()), (Schema{{"x", Kind::Int}}));
}

TEST(ParquetFiles, Errors) {
    native_test::TmpDir dir;
    std::filesystem::create_directory(dir.file("empty"));
    write_file(dir.file("empty/x.txt"), Bytes{1});
    EXPECT_EQ(list_parquet_paths(dir.file("empty")).error(),
              EngineError::format(dir.file("empty") + ": no columnar files found"));
    EXPECT_EQ(list_parquet_paths(dir.file("missing")).error().variant(), EngineError::Variant::Io);
    write_file(dir.file("zero.parquet"), Bytes{});
    EXPECT_EQ(open_parquet_files(dir.file("zero.parquet")).error(), EngineError::format("empty file"));
    write_file(dir.file("short.parquet"), Bytes(11, 0));
    EXPECT_EQ(open_parquet_files(dir.file("short.parquet")).error(), EngineError::format("not a columnar interchange file"));

    // Columns swapped in the second file; OPTIONAL against REQUIRED agrees.
    std::filesystem::create_directory(dir.file("ds"));
    write_file(dir.file("ds/1.parquet"), one_column_file({{"a", 2}, {"b", 6}}));
    write_file(dir.file("ds/2.parquet"), one_column_file({{"b", 6}, {"a", 2}}));
    EXPECT_EQ(open_parquet_files(dir.file("ds")).error(),
              EngineError::format(dir.file("ds/2.parquet") + ": schema disagrees with the first file"));
    // The schema comes from the first file alone.
    write_file(dir.file("ds/2.parquet"), Bytes(20, 1));
    EXPECT_EQ(*open_parquet_file(dir.file("ds")), (Schema{{"a", Kind::Int}, {"b", Kind::Str}}));
}
