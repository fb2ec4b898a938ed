// Writes the seed corpus of the worker-reply fuzz target into the directory
// given as its argument: replies a worker sends after its hello. Besides a
// reply of the right frame order (Progress, Header, Column, Done) they cover the lengths a worker may lie about: frames
// that announce far more than they carry (what a dripping worker looks like
// once it stops), a Header or Column frame cut off after its first bytes,
// the largest length a frame can announce, and a flood of Progress frames.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dist/wire.h"
#include "net/protocol.h"

using namespace dravik;

namespace {

using Bytes = std::vector<uint8_t>;

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes frame(Bytes body) { return frame_bytes(body); }

// The 4-byte length alone, announcing n bytes, followed by `carried` bytes.
Bytes announced(uint32_t n, Bytes carried) {
    Bytes out;
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(n >> (8 * i)));
    append(out, carried);
    return out;
}

Bytes header(const std::vector<std::string>& names) {
    Bytes b{uint8_t(FrameTag::Header)};
    write_varint(b, names.size());
    for (const std::string& n : names) write_bytes(b, n);
    return b;
}

// A Column frame of one Int row whose image is a bare column header.
Bytes column(const std::string& name) {
    Bytes b{uint8_t(FrameTag::Column)};
    write_bytes(b, name);
    b.push_back(1);  // Int
    write_varint(b, 1);
    write_varint(b, 1);
    write_varint(b, 16);
    write_varint(b, 1);
    Bytes image{'d', 'v', 'k', 'c', 'o', 'l', 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    write_varint(b, image.size());
    append(b, image);
    return b;
}

Bytes progress(uint64_t k) {
    Bytes b{uint8_t(FrameTag::Progress)};
    for (uint64_t v : {uint64_t(0), uint64_t(1), k, uint64_t(1000), k * 10}) write_varint(b, v);
    return b;
}

std::vector<std::pair<std::string, Bytes>> seeds() {
    std::vector<std::pair<std::string, Bytes>> out;
    Bytes ok = frame(progress(1));
    append(ok, frame(header({"a"})));
    append(ok, frame(column("a")));
    append(ok, frame({uint8_t(FrameTag::Done)}));
    out.emplace_back("reply", ok);
    // A 1 MiB Header of which a few bytes came before the worker stopped.
    out.emplace_back("header-drip", announced(1u << 20, {uint8_t(FrameTag::Header), 1, 1, 'a'}));
    Bytes col_drip = frame(header({"a"}));
    append(col_drip, announced(1u << 20, {uint8_t(FrameTag::Column), 1, 'a', 1}));
    out.emplace_back("column-drip", col_drip);
    out.emplace_back("header-max-length", announced(0xFFFFFFFFu, {uint8_t(FrameTag::Header)}));
    Bytes col_max = frame(header({"a"}));
    append(col_max, announced(0xFFFFFFFFu, {uint8_t(FrameTag::Column)}));
    out.emplace_back("column-max-length", col_max);
    // A Column frame whose image length claims more than the frame holds.
    Bytes long_image = frame(header({"a"}));
    Bytes c = column("a");
    c.resize(c.size() - 4);
    append(long_image, frame(c));
    out.emplace_back("column-image-short", long_image);
    Bytes flood;
    for (uint64_t k = 0; k < 2000; ++k) append(flood, frame(progress(k)));
    out.emplace_back("progress-flood", flood);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: seed_frames DIR\n");
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    for (const auto& [name, bytes] : seeds()) {
        std::ofstream f(std::filesystem::path(argv[1]) / name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!f) {
            std::fprintf(stderr, "seed_frames: cannot write %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}
