// Page decompression: Snappy byte cases, a round trip through a greedy test
// encoder, zstd frames and the size limits.
#include <gtest/gtest.h>

#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "io/parquet/snappy.h"
#include "runtime/host.h"

using namespace dravik;

namespace {

using Bytes = std::vector<uint8_t>;

// One table row: body is decompressed with expected passed as the page header's size. An empty
// error selects the comparison with output; otherwise output is not looked at.
struct SnappyCase {
    const char* name;
    Bytes body;
    uint64_t expected;
    Bytes output;       // when error is empty
    std::string error;  // the format message
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SnappyCase. A failure then prints the case name in place of the struct's bytes.
void PrintTo(const SnappyCase& c, std::ostream* os) { *os << c.name; }

class ParquetSnappyCases : public ::testing::TestWithParam<SnappyCase> {};

TEST_P(ParquetSnappyCases, DecodesOrRefuses) {
    const SnappyCase& c = GetParam();
    auto r = decompress_page(CODEC_SNAPPY, c.body, c.expected);
    if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, c.output);
    } else {
        ASSERT_FALSE(r);
        // The whole error is compared, message included, so a case that fails for another reason
        // than the intended one does not pass.
        EXPECT_EQ(r.error(), EngineError::format(c.error));
    }
}

// One literal byte and eleven copied ones, as the overlapping copy must produce.
Bytes twelve_a() { return Bytes(12, 'a'); }

// The low two bits of a tag pick the element: 0 is a literal, and 1, 2 and 3 are copies with a
// one-, two- or four-byte offset. So 0x04 is a literal of 2, 0x1d a copy of 7 + 4 = 11, 0x0a a
// copy of 2 + 1 = 3. Literal tags 0xf0, 0xf4 and 0xfc announce one, two and four length bytes. The
// final lambda turns case names into test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ParquetSnappyCases,
    ::testing::Values(
        SnappyCase{"empty_preamble", {0x00}, 0, {}, ""},
        SnappyCase{"preamble_disagrees", {0x00}, 5, {}, "snappy length disagrees with the page header"},
        SnappyCase{"short_output", {0x03, 0x00, 'x'}, 3, {}, "snappy output length disagrees with its header"},
        // Two literal bytes, then a copy of 4 from offset 2 (= bytes produced).
        SnappyCase{"copy_offset_equals_produced", {0x06, 0x04, 'a', 'b', 0x01, 0x02}, 6, {'a', 'b', 'a', 'b', 'a', 'b'}, ""},
        SnappyCase{"copy_offset_past_produced", {0x06, 0x04, 'a', 'b', 0x01, 0x03}, 6, {}, "snappy back-reference out of range"},
        SnappyCase{"copy_offset_zero", {0x05, 0x00, 'a', 0x01, 0x00}, 5, {}, "snappy back-reference out of range"},
        // One literal byte, then a one-byte-offset copy of 11 at offset 1.
        SnappyCase{"overlapping_copy_repeats", {0x0c, 0x00, 'a', 0x1d, 0x01}, 12, twelve_a(), ""},
        SnappyCase{"long_literal_one_length_byte", {0x01, 0xf0, 0x00, 'z'}, 1, {'z'}, ""},
        SnappyCase{"long_literal_four_length_bytes", {0x02, 0xfc, 0x01, 0x00, 0x00, 0x00, 'x', 'y'}, 2, {'x', 'y'}, ""},
        SnappyCase{"two_byte_offset_copy", {0x05, 0x04, 'p', 'q', 0x0a, 0x02, 0x00}, 5, {'p', 'q', 'p', 'q', 'p'}, ""},
        SnappyCase{"four_byte_offset_copy", {0x04, 0x00, 'p', 0x0b, 0x01, 0x00, 0x00, 0x00}, 4, {'p', 'p', 'p', 'p'}, ""},
        SnappyCase{"empty_body", {}, 0, {}, "snappy chunk truncated"},
        SnappyCase{"preamble_cut", {0x80}, 0, {}, "snappy chunk truncated"},
        SnappyCase{"preamble_overflow", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, {}, "snappy length varint overflow"},
        SnappyCase{"literal_length_bytes_cut", {0x02, 0xf4, 0x01}, 2, {}, "snappy chunk truncated"},
        SnappyCase{"literal_body_cut", {0x03, 0x08, 'a'}, 3, {}, "snappy chunk truncated"},
        SnappyCase{"copy1_offset_cut", {0x05, 0x00, 'a', 0x01}, 5, {}, "snappy chunk truncated"},
        SnappyCase{"copy2_offset_cut", {0x05, 0x00, 'a', 0x02, 0x01}, 5, {}, "snappy chunk truncated"},
        SnappyCase{"copy4_offset_cut", {0x05, 0x00, 'a', 0x03, 0x01, 0x00, 0x00}, 5, {}, "snappy chunk truncated"},
        // A stream that would write past its preamble stops at the copy.
        SnappyCase{"literal_past_preamble", {0x01, 0x04, 'a', 'b'}, 1, {}, "snappy output length disagrees with its header"},
        SnappyCase{"copy_past_preamble", {0x03, 0x00, 'a', 0x1d, 0x01}, 3, {}, "snappy output length disagrees with its header"},
        // A preamble no body of four bytes could expand to, refused before
        // the output buffer is made.
        SnappyCase{"preamble_beyond_expansion", {0xff, 0xff, 0xff, 0x7f}, 0x0fffffff, {}, "snappy output length disagrees with its header"}),
    [](const auto& info) { return std::string(info.param.name); });

// A greedy test encoder: literals, and copies of every length and offset form
// where the previous 64 KiB repeat, so the decoder sees all element kinds.
Bytes snappy_encode(const Bytes& in) {
    Bytes out;
    uint64_t v = in.size();
    // The preamble is a varint, low seven bits first, with the high bit set while more bytes
    // follow: 300000 becomes e0 a7 12.
    while (v >= 0x80) {
        out.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out.push_back(uint8_t(v));
    // The bytes from lit_start up to i have been passed over but not written yet; flush emits them
    // as literals.
    size_t i = 0, lit_start = 0;
    // Writes the pending bytes up to end and leaves lit_start there; with nothing pending it
    // writes nothing. The cap of 70000 splits long runs, yet lies above 65536 so that the third
    // length byte can be nonzero.
    auto flush = [&](size_t end) {
        while (lit_start < end) {
            size_t len = std::min<size_t>(end - lit_start, 70000);
            // The format stores the length minus one. Up to 59 fits in the tag itself; from 60 on
            // the tag says how many length bytes follow.
            size_t m = len - 1;
            if (m < 60) {
                out.push_back(uint8_t(m << 2));
            } else if (m < 256) {
                out.push_back(0xf0);
                out.push_back(uint8_t(m));
            } else {
                // Tag value 62 means three length bytes. This branch takes everything from 256 up,
                // so the two-byte form does not come out of this encoder.
                out.push_back(0xf8);
                out.push_back(uint8_t(m));
                out.push_back(uint8_t(m >> 8));
                out.push_back(uint8_t(m >> 16));
            }
            out.insert(out.end(), in.begin() + long(lit_start), in.begin() + long(lit_start + len));
            lit_start += len;
        }
    };
    // Rotates through the three copy forms. It is advanced before use, so the first copy takes the
    // two-byte offset.
    int form = 0;
    while (i < in.size()) {
        size_t best_len = 0, best_off = 0;
        // A fixed list of distances stands in for a match table. It must stay in ascending order,
        // because the loop stops at the first offset that reaches before the input's start.
        static constexpr size_t OFFSETS[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 47, 64, 80,
                                             100, 2000, 40000};
        for (size_t off : OFFSETS) {
            if (off > i) break;
            // A match may grow longer than its own offset, which gives the overlapping copies that
            // a decoder has to expand byte by byte. The limit of 64 is the longest length a two-
            // or four-byte-offset copy can state.
            size_t l = 0;
            while (i + l < in.size() && l < 64 && in[i + l] == in[i + l - off]) ++l;
            // The strict comparison keeps the smallest offset when several match equally far.
            if (l > best_len) best_len = l, best_off = off;
        }
        // Four is the shortest length the one-byte-offset form can state. Shorter matches stay in
        // the pending literal.
        if (best_len < 4) {
            ++i;
            continue;
        }
        // The pending literals go out first, because the copy refers back to the output as it
        // stands just before it.
        flush(i);
        form = (form + 1) % 3;
        // The short form has three bits for the length, 4 to 11, and eleven for the offset, below
        // 2048. A match that does not fit falls through to the four-byte offset.
        if (form == 0 && best_len <= 11 && best_off < 2048) {
            // The offset's top three bits sit above the length in the tag and its low eight follow
            // in a byte. Length 8 at offset 100 gives 0x11 0x64.
            out.push_back(uint8_t(1 | ((best_len - 4) << 2) | ((best_off >> 8) << 5)));
            out.push_back(uint8_t(best_off));
        } else if (form == 1) {
            // Two offset bytes are enough because the largest candidate, 40000, is below 65536.
            out.push_back(uint8_t(2 | ((best_len - 1) << 2)));
            out.push_back(uint8_t(best_off));
            out.push_back(uint8_t(best_off >> 8));
        } else {
            out.push_back(uint8_t(3 | ((best_len - 1) << 2)));
            for (int k = 0; k < 4; ++k) out.push_back(uint8_t(best_off >> (8 * k)));
        }
        i += best_len;
        // Without this the copied bytes would be written a second time by the next flush.
        lit_start = i;
    }
    // Input after the last copy is still pending here, or all of it if nothing matched.
    flush(in.size());
    return out;
}

}  // namespace

TEST(ParquetSnappy, RoundTripsGreedyEncoding) {
    std::mt19937_64 rng(7);
    // Size 0 encodes to the preamble byte alone, and only the largest size is long enough for the
    // candidate offset of 40000.
    for (size_t size : {size_t(0), size_t(1), size_t(65), size_t(5000), size_t(300000)}) {
        Bytes in(size);
        // Runs of a small alphabet with random breaks give every copy form.
        for (size_t k = 0; k < size; ++k) in[k] = (rng() % 5 == 0) ? uint8_t(rng()) : uint8_t('a' + k % 3);
        Bytes body = snappy_encode(in);
        auto r = decompress_page(CODEC_SNAPPY, body, in.size());
        ASSERT_TRUE(r) << size << ": " << r.error().display();
        EXPECT_EQ(*r, in) << size;
    }
}

TEST(ParquetSnappy, LeadingLiteralIsTheFirstOutputBytes) {
    Bytes long_form = {70, 60 << 2, 69};  // a 70-byte literal, its length in one byte
    for (uint8_t k = 0; k < 70; ++k) long_form.push_back(k);
    // A literal whose body is cut still yields the bytes that are there, while one cut inside its
    // length bytes yields nothing. The remaining empty results come from streams with no readable
    // literal in front.
    const struct {
        const char* name;
        Bytes body;
        Bytes literal;
    } cases[] = {
        {"short", {3, 2 << 2, 'a', 'b', 'c'}, {'a', 'b', 'c'}},
        {"cut short", {9, 8 << 2, 'a', 'b'}, {'a', 'b'}},
        {"long form", long_form, Bytes(long_form.begin() + 3, long_form.end())},
        {"long form cut in its length", {70, 61 << 2, 69}, {}},
        {"copy first", {4, 1 | (0 << 2), 1}, {}},
        {"preamble only", {0x80, 0x01}, {}},
        {"preamble overlong", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0, 'a'}, {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        // The result is a span and owns no bytes, so the body has to stay alive while it is read.
        const std::span<const uint8_t> lit = snappy_leading_literal(c.body);
        EXPECT_EQ(Bytes(lit.begin(), lit.end()), c.literal) << c.name;
    }
    Bytes in(5000);
    // The values repeat every 251 bytes, and no offset the encoder tries is a multiple of 251. It
    // finds no match, so all 5000 bytes go out as a single literal.
    for (size_t k = 0; k < in.size(); ++k) in[k] = uint8_t(k * 7 % 251);
    const Bytes body = snappy_encode(in);
    const std::span<const uint8_t> lit = snappy_leading_literal(body);
    ASSERT_FALSE(lit.empty());
    EXPECT_TRUE(std::equal(lit.begin(), lit.end(), in.begin()));
}

TEST(ParquetDecompress, StoredBodyIgnoresExpectedSize) {
    Bytes body{1, 2, 3};
    // The stated size of 99 plays no part for a stored body: its three bytes come back as they
    // are.
    auto r = decompress_page(CODEC_UNCOMPRESSED, body, 99);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, body);
}

TEST(ParquetDecompress, RefusesOtherCodecsWithTheirSignedNumber) {
    Bytes body{0};
    // The -1 checks that the number is printed as signed and not as 4294967295.
    for (int32_t codec : {2, 3, 4, 5, 7, -1}) {
        auto r = decompress_page(codec, body, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), EngineError::format("compression codec " + std::to_string(codec) + " is not supported"));
    }
}

TEST(ParquetDecompress, ZstdFrames) {
    Bytes in(10000);
    for (size_t k = 0; k < in.size(); ++k) in[k] = uint8_t(k % 251);
    // The buffer starts at the library's worst-case size for this input and is then cut to the
    // number of bytes written.
    Bytes frame(ZSTD_compressBound(in.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), in.data(), in.size(), 3));

    auto exact = decompress_page(CODEC_ZSTD, frame, in.size());
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(*exact, in);

    // A header size above the frame's content is a damaged page; one of
    // several terabytes sizes no buffer beyond the library's bound for the
    // body before it is refused.
    const EngineError disagrees = EngineError::format("zstd output length disagrees with its header");
    auto larger = decompress_page(CODEC_ZSTD, frame, in.size() + 500);
    ASSERT_FALSE(larger);
    EXPECT_EQ(larger.error(), disagrees);
    auto huge = decompress_page(CODEC_ZSTD, frame, uint64_t(1) << 42);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), disagrees);

    // The frame holds 10000 bytes but the header grants 100. Only the start of the message is
    // compared, which leaves the text after it free to differ.
    auto small = decompress_page(CODEC_ZSTD, frame, 100);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().variant(), EngineError::Variant::Format);
    EXPECT_TRUE(small.error().message().starts_with("zstd chunk rejected: ")) << small.error().message();

    // These bytes do not begin with the zstd magic number, so there is no frame to read.
    Bytes garbage{1, 2, 3, 4, 5, 6, 7, 8};
    auto bad = decompress_page(CODEC_ZSTD, garbage, 8);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("zstd chunk rejected: ")) << bad.error().message();
}

TEST(ParquetDecompress, ZstdFrameWithoutContentSize) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // With the flag off, the frame header carries no content size, so the decoder cannot learn the
    // length before it decodes. ZSTD_compress2 is used below because it honours parameters set on
    // the context.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    Bytes in(3000, 'q');
    Bytes frame(ZSTD_compressBound(in.size()));
    frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), in.data(), in.size()));
    ZSTD_freeCCtx(cctx);
    auto r = decompress_page(CODEC_ZSTD, frame, in.size());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, in);
    // The absurd size is refused with the same error even though the frame has no size of its own
    // to compare it with.
    auto huge = decompress_page(CODEC_ZSTD, frame, uint64_t(1) << 42);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), EngineError::format("zstd output length disagrees with its header"));
}

TEST(ParquetDecompress, SizesAboveTheBudgetAreMemoryErrors) {
    HostResources& host = host_resources();
    // The preset belongs to state shared beyond this test, so the old value is kept and put back.
    const uint64_t saved = host.budget_preset.load();
    host.budget_preset.store(1000);
    // Preamble 2000 over a 200-byte body is within the expansion bound but
    // above the budget.
    Bytes body{0xd0, 0x0f};
    // The zero fill reads as 99 one-byte literals, far short of the 2000 announced. A memory error
    // in place of a length error therefore shows that the budget is checked before the elements
    // are decoded.
    body.resize(200, 0);
    auto r = decompress_page(CODEC_SNAPPY, body, 2000);

    Bytes in(3000, 'q');
    Bytes frame(ZSTD_compressBound(in.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), in.data(), in.size(), 1));
    auto z = decompress_page(CODEC_ZSTD, frame, 3000);
    // Restored ahead of the assertions, since a failing ASSERT returns from the test and would
    // leave the small budget to later tests.
    host.budget_preset.store(saved);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EngineError::memory());
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error(), EngineError::memory());
    EXPECT_EQ(z.error().display(), "memory budget exhausted");
}

TEST(ParquetSnappy, RoundTripsLiteralAndCopyLengthsFarFromTheEnds) {
    // Literals of every length to 70 between repeats of every length to 64
    // from offsets 1 to 80: the unchecked steps away from both ends and the
    // checked ones near them.
    std::mt19937_64 rng(11);
    Bytes in;
    for (size_t k = 0; k < 4000; ++k) {
        // 7 shares no factor with 80, nor 13 with 61, so the offsets run through all of 1 to 80
        // and the lengths through all of 4 to 64.
        const size_t lit = 1 + k % 70, off = 1 + (k * 7) % 80, len = 4 + (k * 13) % 61;
        for (size_t j = 0; j < lit; ++j) in.push_back(uint8_t(rng()));
        // Early rounds can ask for more than exists: in the second one, 7 bytes are there and the
        // offset is 8. Such a round contributes its literal alone.
        if (off > in.size()) continue;
        // The source index moves with the growing buffer, so a length above the offset repeats the
        // pattern.
        for (size_t j = 0; j < len; ++j) in.push_back(in[in.size() - off]);
    }
    // The cuts move the end of the stream to other places within the last elements, and 200 bytes
    // gives a stream that is short as a whole.
    for (size_t cut : {in.size(), in.size() - 17, in.size() - 63, size_t(200)}) {
        Bytes part(in.begin(), in.begin() + int64_t(cut));
        Bytes body = snappy_encode(part);
        auto r = decompress_page(CODEC_SNAPPY, body, part.size());
        ASSERT_TRUE(r) << cut << ": " << r.error().display();
        EXPECT_EQ(*r, part) << cut;
    }
}

TEST(ParquetSnappy, DamagedElementsFarFromTheEndsAreRefused) {
    // A 100-byte literal, the element under test, then one-byte literals as
    // room behind it, so the element is decoded by the unchecked loop.
    struct Case {
        const char* name;
        Bytes element;
        uint64_t element_len;  // bytes the element writes
        int64_t preamble_delta;  // added to the length the stream produces
        size_t room;             // bytes of one-byte literals behind it (odd: the last is cut)
        const char* error;       // nullptr: decodes
    };
    // The element begins with 100 bytes produced, so offset 100 reaches the very first byte and
    // 101 lies one before it. In copy4_past_output the bytes 0 0 1 0 spell 65536, which a decoder
    // that kept only 16 bits would see as 0.
    const Case cases[] = {
        {"copy1_in_range", {uint8_t(1 | ((8 - 4) << 2)), 100}, 8, 0, 200, nullptr},
        {"copy2_pattern_offset_3", {uint8_t(2 | ((40 - 1) << 2)), 3, 0}, 40, 0, 200, nullptr},
        {"copy4_offset_12", {uint8_t(3 | ((30 - 1) << 2)), 12, 0, 0, 0}, 30, 0, 200, nullptr},
        {"copy1_past_output", {uint8_t(1 | ((8 - 4) << 2)), 101}, 8, 0, 200, "snappy back-reference out of range"},
        {"copy2_past_output", {uint8_t(2 | ((8 - 1) << 2)), 101, 0}, 8, 0, 200, "snappy back-reference out of range"},
        {"copy4_past_output", {uint8_t(3 | ((8 - 1) << 2)), 0, 0, 1, 0}, 8, 0, 200, "snappy back-reference out of range"},
        {"copy2_offset_zero", {uint8_t(2 | ((8 - 1) << 2)), 0, 0}, 8, 0, 200, "snappy back-reference out of range"},
        {"stream_longer_than_preamble", {uint8_t(1 | ((8 - 4) << 2)), 100}, 8, -1, 200,
         "snappy output length disagrees with its header"},
        {"stream_shorter_than_preamble", {uint8_t(1 | ((8 - 4) << 2)), 100}, 8, 1, 200,
         "snappy output length disagrees with its header"},
        {"literal_cut", {uint8_t(1 | ((8 - 4) << 2)), 100}, 8, 0, 201, "snappy chunk truncated"},
    };
    for (const Case& c : cases) {
        Bytes want;
        for (int k = 0; k < 100; ++k) want.push_back(uint8_t(k * 7 + 1));
        // The tag announces one length byte, and 99 stands for a literal of 100 bytes.
        Bytes elements{uint8_t(60 << 2), 99};
        elements.insert(elements.end(), want.begin(), want.end());
        elements.insert(elements.end(), c.element.begin(), c.element.end());
        if (c.error == nullptr) {
            // Only cases that decode get here. Their offsets lie below 256, so the tag's offset
            // bits and the upper bytes of a four-byte offset can be left out.
            uint64_t offset = c.element[1] | (c.element.size() > 2 ? uint64_t(c.element[2]) << 8 : 0);
            // Appending one byte at a time reproduces an overlapping copy, such as 40 bytes from
            // offset 3.
            for (uint64_t j = 0; j < c.element_len; ++j) want.push_back(want[want.size() - offset]);
        }
        // Even positions hold the tag 0, a one-byte literal, and odd positions its byte. 200 bytes
        // thus produce 100, and an odd count ends in a tag without its byte.
        for (size_t k = 0; k < c.room; ++k) {
            elements.push_back(k % 2 ? uint8_t(k) : 0);
            if (k % 2) want.push_back(uint8_t(k));
        }
        // The cut literal is counted as though it were whole. With room 201 the preamble covers
        // its missing byte, so the refusal has to come from the cut and not from a length
        // mismatch.
        const uint64_t produced = 100 + c.element_len + c.room / 2 + (c.room % 2);
        const uint64_t preamble = uint64_t(int64_t(produced) + c.preamble_delta);
        Bytes body;
        uint64_t v = preamble;
        // For the cases with delta 0 and room 200 that copy 8 bytes, the length is 208 and this
        // writes d0 01.
        for (; v >= 0x80; v >>= 7) body.push_back(uint8_t(v | 0x80));
        body.push_back(uint8_t(v));
        body.insert(body.end(), elements.begin(), elements.end());
        auto r = decompress_page(CODEC_SNAPPY, body, preamble);
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().display();
            EXPECT_EQ(*r, want) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), EngineError::format(c.error)) << c.name;
        }
    }
}

TEST(ParquetDecompress, DecodesBehindKeptBytes) {
    // The bytes ahead of `front` stay as they were and the page follows them,
    // for every codec; a back-reference cannot reach into them.
    Bytes in(5000);
    // The five-letter pattern gives the encoder repeats, and the shift after every 700 bytes keeps
    // the pages from being one uniform run.
    for (size_t k = 0; k < in.size(); ++k) in[k] = uint8_t("abcab"[k % 5] + k / 700);
    Bytes zstd(ZSTD_compressBound(in.size()));
    zstd.resize(ZSTD_compress(zstd.data(), zstd.size(), in.data(), in.size(), 3));
    const Bytes kept{7, 8, 9};
    Bytes want = kept;
    want.insert(want.end(), in.begin(), in.end());
    const std::pair<int32_t, Bytes> bodies[] = {{CODEC_SNAPPY, snappy_encode(in)}, {CODEC_ZSTD, zstd}, {CODEC_UNCOMPRESSED, in}};
    for (const auto& [codec, body] : bodies) {
        // Each codec starts from a fresh buffer holding only the kept bytes, and their count is
        // passed as the place where the page begins.
        Bytes out = kept;
        auto r = decompress_page_into(codec, body, in.size(), out, kept.size());
        ASSERT_TRUE(r) << codec << ": " << r.error().display();
        EXPECT_EQ(out, want) << codec;
    }
    // Preamble 4, then a copy of 4 from one back with nothing produced yet.
    Bytes out = kept;
    // Three kept bytes lie just before the page, so an offset measured against the whole buffer
    // would find one to copy. It has to be measured from the page's start, where nothing has been
    // produced yet.
    auto r = decompress_page_into(CODEC_SNAPPY, Bytes{0x04, 0x01 | (0 << 2), 0x01}, 4, out, kept.size());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EngineError::format("snappy back-reference out of range"));
}
