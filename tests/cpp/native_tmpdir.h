// A scratch directory per test for the native storage tests, removed with
// everything in it when the test ends, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::native_test {

class TmpDir {
public:
    TmpDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dravik-native-test-XXXXXX").string();
        char* p = mkdtemp(tmpl.data());
        EXPECT_NE(p, nullptr);
        path_ = tmpl;
    }
    ~TmpDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TmpDir(const TmpDir&) = delete;
    TmpDir& operator=(const TmpDir&) = delete;
    std::string file(std::string_view name) const { return (std::filesystem::path(path_) / name).string(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void write_bytes(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}
inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    write_bytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace dravik::native_test

#include "alloc/mapping.h"
#include "io/native/mapfile.h"
#include "io/native/record.h"

namespace dravik::native_test {

// Column file bytes in a registered image mapping, so that parsed cells can
// borrow from it; the test's own reference goes when the image does.
class TestImage {
public:
    TestImage(const std::vector<uint8_t>& bytes, Kind kind) {
        auto m = registered_image_copy(bytes);
        EXPECT_TRUE(m.has_value());
        m_ = *m;
        image_ = ColumnImage{m_.start, m_.length, m_.start, kind};
    }
    ~TestImage() { mapping_release(m_.start); }
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;
    const ColumnImage& image() const { return image_; }

private:
    Mapping m_;
    ColumnImage image_;
};

// A column file buffer that starts with its 16-byte header.
inline std::vector<uint8_t> column_file() {
    std::vector<uint8_t> b;
    write_column_header(b);
    return b;
}

}  // namespace dravik::native_test
