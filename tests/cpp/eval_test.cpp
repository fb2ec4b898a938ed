// Block evaluation: the slot walk and its entries, a differential check of
// block results against whole-column evaluation over every encoding fixture,
// the comparison dispatcher's forms, and the compute helpers and lane kernels.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/eval_column.h"
#include "exec/program.h"
#include "fixtures.h"
#include "test_util.h"
#include "pipeline/compute.h"
#include "pipeline/dictops.h"
#include "pipeline/eval.h"

namespace dravik {
namespace {

using fixtures::expect_same_column;
using fixtures::RoundTripCase;

// Callers pass well-formed expressions: the value is moved out whether or not the expectation
// held.
Expr ok(KernelResult<Expr> r) {
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}
Expr col(std::string_view n) { return Expr::col(n); }
Expr lit(Literal l) { return Expr::lit(std::move(l)); }
Expr ilit(int64_t v) { return lit(Literal::int_(v)); }

// A failed compile records a test failure and hands back an empty program, so the caller never
// dereferences a missing value.
Program compile(const Expr& e, const Schema& s) {
    auto p = compile_program(e, s);
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : Program{};
}

// The cells go in undecoded, each wrapped as a lane source, so evaluation has to decode them
// itself. They are taken by value because each one is moved into its source.
std::vector<BlockColumn> source_columns(std::vector<CellRef> cells) {
    std::vector<BlockColumn> cols;
    for (auto& c : cells) cols.push_back(BlockColumn::of(LaneSourceRc::make<CellLaneSource>(std::move(c))));
    return cols;
}
// The counterpart of source_columns with the decoding done beforehand. The caller's cells are left
// intact, so one set can feed both builders.
std::vector<BlockColumn> vector_columns(const std::vector<CellRef>& cells) {
    std::vector<BlockColumn> cols;
    for (auto& c : cells) cols.push_back(BlockColumn::of(VectorRc::make(vector_from_cell(c.get()))));
    return cols;
}

// Int, Date and Timestamp vectors share the same 64-bit lanes and differ in kind alone, which is
// why the kind is a parameter. Leaving out the validity means no row is null.
Vector ints(std::vector<int64_t> v, std::optional<std::vector<uint8_t>> valid = std::nullopt, Kind k = Kind::Int) {
    Vector x;
    x.kind = k;
    x.lanes.v = vec::Lanes::I64{std::move(v)};
    x.validity = std::move(valid);
    return x;
}
Vector floats(std::vector<double> v) {
    Vector x;
    x.kind = Kind::Float;
    x.lanes.v = vec::Lanes::F64{std::move(v)};
    return x;
}
// Goes through a views block so that the lanes come out as string views, the form the view
// equality test below reaches into.
Vector texts(const std::vector<std::string>& s) {
    std::vector<std::string_view> sv(s.begin(), s.end());
    return vector_from_cell(views_block(sv, NO_MASK).get());
}

// The lanes of a Bool vector as (value, valid) bytes.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> bools_of(const Vector& v) {
    // Encoding to a cell and decoding again hides which lane form the result took, so tests can
    // compare plain bytes whatever path produced them.
    auto d = vector_into_bool(vector_to_cell(v).get());
    return {d.values, d.validity};
}

// ---- the slot walk and the entries ----

TEST(EvalSlotWalk, EmptyProgramLeavesEverySlotUnwritten) {
    Program p;
    // The slot count comes from the program and not from its instructions, so three slots must
    // exist although nothing fills them.
    p.n_slots = 3;
    OpCounts counts;
    auto slots = eval_block_expr(p, {}, 10, counts);
    ASSERT_TRUE(slots.has_value());
    ASSERT_EQ(slots->size(), 3u);
    for (auto& s : *slots) EXPECT_FALSE(s.written());
}

TEST(EvalSlotWalk, LiteralsKeepOneLaneOverZeroRowsWhileConstantResultsHaveNone) {
    // Both operands are literals, so the program needs no schema and no input columns, and a block
    // of zero rows is still a legal call.
    Program p = compile(ok(Expr::lt(ilit(5), ilit(7))), Schema{});
    OpCounts counts;
    auto slots = eval_block_expr(p, {}, 0, counts);
    ASSERT_TRUE(slots.has_value());
    const auto* l = (*slots)[0].as_vector();
    ASSERT_TRUE(l);
    // With zero rows the literal 5 still carries one lane, while the comparison result checked
    // below takes the row count as it is and carries none. Code that reads a Const lane count must
    // allow for both.
    EXPECT_EQ((*l)->lanes.as<vec::Lanes::Const>()->lanes, 1u);
    const auto* out = (*slots)[p.out].as_vector();
    ASSERT_TRUE(out);
    const auto* c = (*out)->lanes.as<vec::Lanes::Const>();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->lanes, 0u);
    EXPECT_TRUE(c->value.b);
    // The counters record instructions that ran on the general path, so zeros everywhere mean that
    // 5 < 7 was answered without it.
    for (auto& [name, n] : op_usage_counts(counts)) EXPECT_EQ(n, 0u) << name;
}

// A value made by the general path is a column, and every instruction that
// reads it runs the general path too.
TEST(EvalSlotWalk, GeneralPathResultsKeepTheirReadersOnTheGeneralPath) {
    // The data is two runs, twenty rows of 1 and thirty rows of 4, so the block is run-length
    // encoded and the two programs below differ in their path, not in their input.
    Schema s{{"x", Kind::Int}};
    std::vector<int64_t> v(50, 1);
    for (size_t i = 20; i < v.size(); ++i) v[i] = 4;
    CellRef x = rle_int_block(v, NO_MASK);
    ASSERT_TRUE(x);

    OpCounts fast;
    auto cols = source_columns({x});
    Program direct = compile(ok(Expr::lt(col("x"), ilit(5))), s);
    auto slots = eval_block_expr(direct, cols, 50, fast);
    ASSERT_TRUE(slots.has_value());
    EXPECT_TRUE((*slots)[direct.out].as_vector());
    // A vector in the out slot and a zero counter go together: the comparison was answered
    // directly on the decoded runs.
    EXPECT_EQ(fast.get(OpCounter::Cmp), 0u);

    // pow has no fast path over runs: its column sends the comparison the general way too.
    OpCounts general;
    Program shifted = compile(ok(Expr::lt(ok(Expr::pow(col("x"), Literal::float_(2.0))), ilit(5))), s);
    slots = eval_block_expr(shifted, cols, 50, general);
    ASSERT_TRUE(slots.has_value());
    EXPECT_TRUE((*slots)[shifted.out].as_column());
    EXPECT_EQ(general.get(OpCounter::Pow), 1u);
    EXPECT_EQ(general.get(OpCounter::Cmp), 1u);
    auto [vals, valid] = bools_of(*slot_vector((*slots)[shifted.out]));
    // 1 squared is 1, which is below 5, for the first 20 rows; 4 squared is 16, so the other 30
    // rows are false.
    std::vector<uint8_t> want(20, 1);
    want.resize(50, 0);
    EXPECT_EQ(vals, want);
}

TEST(EvalSlotWalk, OverwritingASlotReleasesTheOldValueOnce) {
    VectorRc x = VectorRc::make(ints({1, 2}));
    std::vector<BlockColumn> cols{BlockColumn::of(x)};
    Program p;
    // Both instructions write slot 0, the first operand being the target slot. The column load
    // puts a third reference to x there and the literal must drop it: a leak would leave the count
    // at 3, and a double release would bring it to 1.
    p.instrs.push_back(Instr{Instr::Col{0, 0}});
    p.instrs.push_back(Instr{Instr::Lit{0, Literal::int_(3)}});
    p.n_slots = 1;
    OpCounts counts;
    auto slots = eval_block_expr(p, cols, 2, counts);
    ASSERT_TRUE(slots.has_value());
    EXPECT_EQ(x.use_count(), 2u);  // the test and the block; the slot let go
    EXPECT_TRUE((*slots)[0].as_vector()->get()->lanes.as<vec::Lanes::Const>());
}

// A malformed program is a broken internal contract, so it throws InternalStop and does not return
// an engine error.
TEST(EvalSlotWalk, BrokenProgramsStop) {
    std::vector<BlockColumn> cols{BlockColumn::of(VectorRc::make(ints({1, 2})))};
    OpCounts counts;
    // Turns the stop into its message. If evaluation finishes, the text "no stop" comes back and
    // fails the comparison, so a check that has gone missing cannot pass unnoticed.
    auto message_of = [&](const Program& p) {
        try {
            (void)eval_out_slot(p, cols, 2, counts);
        } catch (const InternalStop& s) {
            return s.message();
        }
        return std::string("no stop");
    };
    // Neg reads slot 0 and writes slot 1, but no instruction has written slot 0.
    Program unwritten;
    unwritten.instrs.push_back(Instr{Instr::Neg{1, 0}});
    unwritten.n_slots = 2;
    unwritten.out = 1;
    EXPECT_EQ(message_of(unwritten), "program slots are written before use");

    // The one instruction is valid and fills slot 0; the fault is that the result is asked for
    // from slot 1, which stays unwritten.
    Program no_out;
    no_out.instrs.push_back(Instr{Instr::Col{0, 0}});
    no_out.n_slots = 2;
    no_out.out = 1;
    EXPECT_EQ(message_of(no_out), "the out slot is always written");

    // The load names column 5 while the block has a single column. The test looks for a part of
    // the message, so the rest of its wording is free to change.
    Program far;
    far.instrs.push_back(Instr{Instr::Col{0, 5}});
    far.n_slots = 1;
    EXPECT_NE(message_of(far).find("index out of bounds"), std::string::npos);
}

// A type mismatch is an ordinary failure: it comes back as an error value of the Type variant,
// where a broken program would throw.
TEST(EvalEntries, KernelErrorsComeBackAsEngineErrors) {
    Schema s{{"x", Kind::Int}, {"t", Kind::Str}};
    std::vector<int64_t> v = {1, 2};
    std::vector<std::string_view> t = {"a", "b"};
    auto cols = source_columns({plain_int_block(v, NO_MASK), views_block(t, NO_MASK)});
    Program p;  // x + t, which typing would refuse; the kernel refuses it here
    p.instrs.push_back(Instr{Instr::Col{0, 0}});
    p.instrs.push_back(Instr{Instr::Col{1, 1}});
    p.instrs.push_back(Instr{Instr::Arith{2, 0, 1, ArithOp::Add}});
    p.n_slots = 3;
    p.out = 2;
    OpCounts counts;
    auto r = eval_out_slot(p, cols, 2, counts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().variant(), EngineError::Variant::Type);
}

TEST(EvalEntries, RequestedSlotsShareOneVectorAndSourcesDecodeInPlace) {
    Schema s{{"x", Kind::Int}};
    std::vector<int64_t> v = {3, 1, 2};
    auto cols = source_columns({plain_int_block(v, NO_MASK)});
    Program p = compile(ok(Expr::gt(col("x"), ilit(1))), s);
    OpCounts counts;
    // The out slot is asked for twice, with the slot that holds the loaded column in between, so
    // sharing can be checked by comparing pointers.
    std::vector<uint64_t> wanted = {p.out, 0, p.out};
    auto r = eval_requested_slots(p, cols, 3, wanted, counts);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 3u);
    // Results follow the order of the request, duplicates included, and both requests for the out
    // slot yield the same vector object, not two equal ones.
    EXPECT_EQ((*r)[0].get(), (*r)[2].get());
    // The source column was replaced by its decoded vector, which slot 0 shares.
    ASSERT_TRUE(cols[0].vector());
    EXPECT_EQ(cols[0].vector()->get(), (*r)[1].get());
    // 3 and 2 are greater than 1 and 1 is not, which gives 1, 0, 1.
    EXPECT_EQ(bools_of(*(*r)[0]).first, (std::vector<uint8_t>{1, 0, 1}));
}

// ---- block results equal whole-column results on every encoding ----

// Expressions over x and y (two columns of one kind) and the literals that
// suit the kind.
std::vector<Expr> exprs_for(Kind k, const fixtures::Expected& x) {
    std::vector<Expr> out;
    // Adds all six comparison operators for one pair of operands. The operands are reused for
    // every operator, so they are passed on as copies.
    auto cmps = [&](Expr lhs, Expr rhs) {
        for (CmpOp op : {CmpOp::Eq, CmpOp::Ne, CmpOp::Lt, CmpOp::Le, CmpOp::Gt, CmpOp::Ge})
            out.push_back(ok(Expr::cmp(op, lhs, rhs)));
    };
    cmps(col("x"), col("y"));
    if (is_int_laned(k)) {
        // A value the column holds, so that equal rows occur.
        int64_t at = 1000;
        for (size_t i = 0; i < x.size(); ++i)
            if (x.validity[i]) at = x.ints[i];
        Literal v = k == Kind::Int ? Literal::int_(at) : k == Kind::Date ? Literal::date(at)
                    : k == Kind::Timestamp ? Literal::timestamp(at) : Literal::time(at);
        cmps(col("x"), lit(v));
        // The same literal on the left, so that the mirrored form of each comparison is covered as
        // well.
        cmps(lit(v), col("x"));
        out.push_back(ok(Expr::is_null(col("x"))));
        if (k == Kind::Int) {
            // No integer equals -40.5 or 1234.5, so these comparisons have to work in floating
            // point; a literal cut down to an integer could change the answer near it.
            out.push_back(ok(Expr::lt(col("x"), lit(Literal::float_(-40.5)))));
            out.push_back(ok(Expr::ge(lit(Literal::float_(1234.5)), col("x"))));
            out.push_back(ok(Expr::add(col("x"), col("y"))));
            out.push_back(ok(Expr::mul(col("x"), ilit(3))));
        }
    } else if (k == Kind::Float) {
        // Takes the first valid value that is not NaN, since NaN equals nothing and would never
        // give an equal row. A column without such a value adds no comparisons here.
        for (size_t i = 0; i < x.size(); ++i)
            if (x.validity[i] && !std::isnan(x.floats[i])) {
                cmps(lit(Literal::float_(x.floats[i])), col("x"));
                break;
            }
        cmps(col("x"), lit(Literal::float_(0.5)));
        cmps(col("x"), ilit(-3));
        // NaN differs from every value, itself included, so this holds on each valid row. The
        // comparison of x with itself that follows must likewise be false on NaN rows and cannot
        // be folded to true.
        out.push_back(ok(Expr::ne(col("x"), lit(Literal::float_(NAN)))));
        out.push_back(ok(Expr::eq(col("x"), col("x"))));
        out.push_back(ok(Expr::sub(col("x"), col("y"))));
    } else if (k == Kind::Bool) {
        // The orderings of two Bool columns were already added at the top and are refused by the
        // kernels; the differential test relies on them to compare errors.
        out.push_back(ok(Expr::eq(col("x"), lit(Literal::bool_(true)))));
        out.push_back(ok(Expr::ne(lit(Literal::bool_(false)), col("x"))));
        out.push_back(ok(Expr::not_(col("x"))));
    } else if (k == Kind::Str) {
        // The lengths matter: the empty text, two bytes, nine bytes, which is one too many for a
        // short-string key, and twenty bytes, which is past the twelve that a view treats as
        // short.
        for (const char* t : {"ke", "g15", "d2", "", "kezz", "aaaaaaaaa", "constant-text-of-20b", "m"}) {
            cmps(col("x"), lit(Literal::str(t)));
            out.push_back(ok(Expr::lt(lit(Literal::str(t)), col("x"))));
        }
        // A text the column really holds, so that equal rows occur here too, whatever the
        // fixture's contents.
        for (size_t i = 0; i < x.size(); ++i)
            if (x.validity[i]) {
                cmps(lit(Literal::str(x.strs[i])), col("x"));
                break;
            }
        out.push_back(ok(Expr::str_len(col("x"))));
    }
    return out;
}

TEST(EvalDifferential, BlockResultsEqualWholeColumnResults) {
    auto cases = fixtures::roundtrip_cases();
    // Single blocks grouped by kind and lane count; y is the next case of the group.
    std::vector<const RoundTripCase*> blocks;
    // Empty columns, columns longer than one block and directories are left out, because the entry
    // under test takes a single block at a time.
    for (const auto& c : cases)
        if (c.column->lanes >= 1 && c.column->lanes <= BLOCK_LANES && c.column->enc() != Encoding::Directory)
            blocks.push_back(&c);
    size_t checked = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const RoundTripCase& xc = *blocks[i];
        const RoundTripCase* yc = nullptr;
        // The search starts after i and wraps round. At j equal to the number of blocks it reaches
        // i itself, so a case that is alone in its group is paired with itself and yc is always
        // found.
        for (size_t j = 1; j <= blocks.size() && !yc; ++j) {
            const RoundTripCase* c = blocks[(i + j) % blocks.size()];
            if (c->column->kind == xc.column->kind && c->column->lanes == xc.column->lanes) yc = c;
        }
        ASSERT_TRUE(yc);
        Kind k = xc.column->kind_enum();
        Schema s{{"x", k}, {"y", k}};
        std::vector<CellRef> cells{xc.column, yc->column};
        const uint64_t n = xc.column->lanes;
        for (const Expr& e : exprs_for(k, xc.expected)) {
            Program p = compile(e, s);
            // The reference answer runs the same compiled program over whole cells, so a
            // difference points at block evaluation and not at compilation.
            auto want = prog_eval(p, cells);
            for (bool from_sources : {true, false}) {
                // The columns are built anew for each run, because evaluation may replace a source
                // by its decoded vector and so disturb the next run.
                auto cols = from_sources ? source_columns(cells) : vector_columns(cells);
                OpCounts counts;
                auto got = eval_out_slot(p, cols, n, counts);
                std::string what = xc.name + " vs " + yc->name + ": ";
                debug_append(what, e);
                // An expression the kernels refuse (an ordering of Bools) fails alike.
                ASSERT_EQ(got.has_value(), want.has_value()) << what;
                if (!want) {
                    // The two entries report different error types, so the kernel error is
                    // converted before the comparison. There is no column to compare after that.
                    EXPECT_EQ(got.error(), want.error().to_engine()) << what;
                    continue;
                }
                expect_same_column(what, *want, vector_to_cell(**got));
                // Comparisons of decoded operands are answered by the dispatcher.
                if (p.instrs.back().tag() == Instr::Tag::Cmp) {
                    EXPECT_EQ(counts.get(OpCounter::Cmp), 0u) << what;
                }
                ++checked;
            }
        }
    }
    // Guards against a filter or fixture change that empties the loops, which would otherwise let
    // the test pass with nothing compared.
    EXPECT_GT(checked, 1000u);
}

// ---- the comparison dispatcher ----

TEST(CmpDispatch, ConstantOnTheLeftMirrorsAndTwoConstantsGiveAConstant) {
    Vector x = ints({1, 5, 7, -2});
    Vector five = const_vector(Kind::Int, 4, ConstValue::int_(5));
    auto a = cmp_dispatch(CmpOp::Lt, x, five, 4);
    ASSERT_TRUE(a);
    EXPECT_EQ(bools_of(*a).first, (std::vector<uint8_t>{1, 0, 0, 1}));
    // Swapping the operands flips the direction and keeps the strictness: x < 5 is the same as 5 >
    // x, and x <= 5 the same as 5 >= x. Eq and Ne are their own mirrors.
    for (auto [op, mirrored] : {std::pair{CmpOp::Eq, CmpOp::Eq}, {CmpOp::Ne, CmpOp::Ne}, {CmpOp::Lt, CmpOp::Gt},
                                {CmpOp::Le, CmpOp::Ge}, {CmpOp::Gt, CmpOp::Lt}, {CmpOp::Ge, CmpOp::Le}}) {
        auto l = cmp_dispatch(op, x, five, 4);
        auto r = cmp_dispatch(mirrored, five, x, 4);
        ASSERT_TRUE(l && r);
        EXPECT_EQ(bools_of(*l), bools_of(*r)) << int(op);
    }

    // With two constants the answer, 5 < 7, is itself a Const vector over the four rows, so no
    // lanes are materialised.
    auto c = cmp_dispatch(CmpOp::Lt, five, const_vector(Kind::Int, 4, ConstValue::int_(7)), 4);
    ASSERT_TRUE(c);
    const auto* k = c->lanes.as<vec::Lanes::Const>();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->lanes, 4u);
    EXPECT_TRUE(k->value.b);
}

TEST(CmpDispatch, NullConstantsGiveNullRows) {
    auto r = cmp_dispatch(CmpOp::Eq, ints({1, 2, 3}), const_vector(Kind::Int, 3, ConstValue::null()), 3);
    ASSERT_TRUE(r);
    // The validity alone is checked, as the value bytes of null rows carry no meaning.
    EXPECT_EQ(bools_of(*r).second, (std::vector<uint8_t>{0, 0, 0}));
    auto s = cmp_dispatch(CmpOp::Lt, texts({"a", "b"}), const_vector(Kind::Str, 2, ConstValue::null()), 2);
    ASSERT_TRUE(s);
    // For text the answer takes the compact form, a single Null constant, where lanes with a
    // validity of zeros would say the same.
    const auto* k = s->lanes.as<vec::Lanes::Const>();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->value.tag, ConstValue::Tag::Null);
}

TEST(CmpDispatch, FloatingComparisonsFollowIeee) {
    Vector x = floats({1.0, NAN, -0.0, INFINITY});
    Vector nan = const_vector(Kind::Float, 4, ConstValue::float_(NAN));
    // Every operator but Ne is false against NaN, even on row 1, where both sides are NaN. A
    // result derived by negating the opposite ordering would get this wrong.
    for (CmpOp op : {CmpOp::Eq, CmpOp::Lt, CmpOp::Le, CmpOp::Gt, CmpOp::Ge}) {
        auto r = cmp_dispatch(op, x, nan, 4);
        ASSERT_TRUE(r);
        EXPECT_EQ(bools_of(*r).first, (std::vector<uint8_t>{0, 0, 0, 0}));
    }
    auto ne = cmp_dispatch(CmpOp::Ne, x, nan, 4);
    EXPECT_EQ(bools_of(*ne).first, (std::vector<uint8_t>{1, 1, 1, 1}));
    // Int against Float compares doubles.
    auto mixed = cmp_dispatch(CmpOp::Eq, ints({2, 3}), const_vector(Kind::Float, 2, ConstValue::float_(2.0)), 2);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(bools_of(*mixed).first, (std::vector<uint8_t>{1, 0}));
}

TEST(CmpDispatch, KindsAndFormsOutsideTheRoutesAreLeftToTheGeneralPath) {
    Vector date = ints({1, 2}, std::nullopt, Kind::Date);
    Vector ts = ints({1, 2}, std::nullopt, Kind::Timestamp);
    // An empty result means that the dispatcher has no route, not that the comparison failed. Date
    // and Timestamp have the same lanes, so without a check of the kinds these rows would wrongly
    // compare equal.
    EXPECT_FALSE(cmp_dispatch(CmpOp::Eq, date, ts, 2));
    std::vector<uint8_t> bits = {1, 0, 1};
    Vector b = vector_from_cell(boolbits_block(bits, NO_MASK).get());
    EXPECT_FALSE(cmp_dispatch(CmpOp::Lt, b, b, 3));
    EXPECT_FALSE(cmp_dispatch(CmpOp::Eq, ints({1}), texts({"1"}), 1));
    // Bool has a route for equality with a constant, although its orderings have none.
    auto eq = cmp_dispatch(CmpOp::Eq, b, const_vector(Kind::Bool, 3, ConstValue::bool_(true)), 3);
    ASSERT_TRUE(eq);
    EXPECT_EQ(bools_of(*eq).first, (std::vector<uint8_t>{1, 0, 1}));
}

TEST(CmpDispatch, TextFollowsByteOrderAndCarriesNoValidityWithoutNulls) {
    struct Case { const char* a; CmpOp op; const char* b; bool want; };
    // The table covers a prefix, which sorts before the longer text, the empty text, and the byte
    // 0xff, which must sort after "a". A comparison of signed chars would put that byte first.
    const Case table[] = {
        {"ab", CmpOp::Lt, "abc", true}, {"b", CmpOp::Gt, "abc", true}, {"", CmpOp::Lt, "a", true},
        {"", CmpOp::Lt, "", false},     {"abc", CmpOp::Eq, "abc", true}, {"\xff", CmpOp::Gt, "a", true},
    };
    for (const auto& c : table) {
        auto r = cmp_dispatch(c.op, texts({c.a}), const_vector(Kind::Str, 1, ConstValue::str(c.b)), 1);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->validity.has_value());
        EXPECT_EQ(bools_of(*r).first[0], c.want) << c.a << " vs " << c.b;
    }
}

// Text equality on string views: rows on both sides of the four-view steps,
// texts of at most four, at most twelve and past twelve bytes, and a long
// view that has lost its bytes (a null row, never read), on each copy.
TEST(CmpDispatch, TextEqualityOnViewsTreatsALongViewWithoutBytesAsNull) {
    // Nine rows make two steps of four and one row left over. Row 6 has the length of the long
    // text and differs in its last byte alone, so a match on length and leading bytes is not
    // enough.
    const std::vector<std::string> rows = {"golf", "a-text-past-twelve", "golf", "x", "a-text-past-twelve",
                                           "golf", "a-text-past-twelvf", "ninebytes", "golf"};
    const uint64_t n = rows.size(), lost = 4;
    Vector v = texts(rows);
    auto* views = std::get_if<vec::Lanes::Str>(&v.lanes.v);
    ASSERT_TRUE(views);
    // Clears bytes 4 to 11 of the view and leaves the first four alone, so the row still counts as
    // a long text but no longer leads to any bytes.
    std::memset(views->views.views[lost].data + 4, 0, 8);
    // Each instruction set has its own copy of the kernel, so the cap is lowered in turn to make
    // every copy this machine can run do the same work.
    for (Isa isa : test_util::runnable_isas()) {
        force_isa_cap(isa);
        for (const char* t : {"golf", "a-text-past-twelve", "ninebytes", "gol"})
            for (CmpOp op : {CmpOp::Eq, CmpOp::Ne}) {
                auto r = cmp_dispatch(op, v, const_vector(Kind::Str, n, ConstValue::str(t)), n);
                ASSERT_TRUE(r);
                ASSERT_TRUE(r->validity.has_value()) << t;
                auto [values, valid] = bools_of(*r);
                for (uint64_t i = 0; i < n; ++i) {
                    // The lost row is null for every text and both operators, even for short texts
                    // that could be told apart by length. No expectation is placed on its value
                    // byte.
                    EXPECT_EQ(valid[i], i != lost) << t << " row " << i;
                    if (i != lost) EXPECT_EQ(values[i], (rows[i] == t) == (op == CmpOp::Eq)) << t << " row " << i;
                }
            }
        // Without the lost view no row is null and no validity is carried.
        auto whole = cmp_dispatch(CmpOp::Ne, texts(rows), const_vector(Kind::Str, n, ConstValue::str("golf")), n);
        ASSERT_TRUE(whole);
        EXPECT_FALSE(whole->validity.has_value());
        EXPECT_EQ(bools_of(*whole).first, (std::vector<uint8_t>{0, 1, 0, 1, 1, 0, 1, 1, 0}));
    }
    // The cap outlives the test, so it is raised again for the tests that run later in the
    // process.
    force_isa_cap(Isa::Avx512);
}

// A constant that has no short-string key compares byte strings row by row
// and answers as the packed path does for a key-sized constant.
TEST(CmpDispatch, LongConstantAgainstShortStringKeys) {
    // The constant is nine times "a". The first row, eight times "a", is a proper prefix and must
    // sort below it; cutting the constant down to eight bytes would make the two equal. The second
    // row sorts above it on its last byte.
    std::vector<std::string_view> s = {"aaaaaaaa", "aaaaaaab", "b", "", "aaaaaaa"};
    Vector sym = vector_from_cell(try_sym8_block(s, NO_MASK).get());
    ASSERT_TRUE(sym.lanes.as<vec::Lanes::Sym8>());
    for (CmpOp op : {CmpOp::Eq, CmpOp::Lt, CmpOp::Ge}) {
        auto r = cmp_dispatch(op, sym, const_vector(Kind::Str, 5, ConstValue::str("aaaaaaaaa")), 5);
        ASSERT_TRUE(r);
        for (size_t i = 0; i < s.size(); ++i)
            EXPECT_EQ(bools_of(*r).first[i], str_cmp_op(uint8_t(op), s[i], "aaaaaaaaa")) << i;
    }
}

TEST(CmpDispatch, SharedDictionariesComputeEntryAnswersOncePerKey) {
    // The cache is shared beyond this test, so it is emptied first to make the entry count below
    // depend on these comparisons alone.
    dict_op_cache().clear();
    auto blk1 = fixtures::str_block(fixtures::StrShape::GlobalDict, 100, true, 1);
    auto blk2 = fixtures::str_block(fixtures::StrShape::GlobalDict, 100, false, 2);
    Vector g5 = const_vector(Kind::Str, 100, ConstValue::str("g5"));
    for (const auto* b : {&blk1, &blk2}) {
        Vector v = vector_from_cell(b->cell.get());
        ASSERT_TRUE(v.lanes.as<vec::Lanes::DictText>());
        auto r = cmp_dispatch(CmpOp::Lt, v, g5, 100);
        ASSERT_TRUE(r);
        auto [vals, valid] = bools_of(*r);
        for (size_t i = 0; i < 100; ++i) {
            EXPECT_EQ(valid[i], b->expected.validity[i]);
            if (valid[i]) {
                EXPECT_EQ(vals[i], b->expected.strs[i] < "g5") << i;
            }
        }
        ASSERT_TRUE(cmp_dispatch(CmpOp::Lt, g5, v, 100));
    }
    auto snap = dict_op_cache().snapshot();
    // Four comparisons ran, two on each block, yet two entries exist: the second block reused the
    // answers of the first. The operand orders have separate keys because v < g5 and g5 < v
    // differ.
    ASSERT_EQ(snap.size(), 2u);
    std::vector<std::string> keys = {snap[0].key, snap[1].key};
    // Sorting keeps the check independent of the order in which the snapshot lists its entries.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"cmp-left:Lt:g5", "cmp:Lt:g5"}));

    dict_op_cache().clear();
    auto local = fixtures::str_block(fixtures::StrShape::DictShort, 50, false, 3);
    Vector lv = vector_from_cell(local.cell.get());
    ASSERT_TRUE(lv.lanes.as<vec::Lanes::DictText>());
    ASSERT_TRUE(cmp_dispatch(CmpOp::Eq, lv, const_vector(Kind::Str, 50, ConstValue::str("d1")), 50));
    // A dictionary that belongs to one block leaves nothing in the cache, since no later block
    // could use its answers.
    EXPECT_TRUE(dict_op_cache().snapshot().empty());
}

// ---- helpers and lane kernels ----

TEST(ComputeHelpers, FlatRowsReadEveryIntegerForm) {
    for (const auto& c : fixtures::roundtrip_cases()) {
        if (!is_int_laned(c.column->kind_enum()) || c.column->lanes > BLOCK_LANES || c.column->lanes == 0 ||
            c.column->enc() == Encoding::Directory)
            continue;
        Vector v = vector_from_cell(c.column.get());
        auto f = flat_int_of(v);
        ASSERT_TRUE(f) << c.name;
        // Null rows are skipped because nothing is promised about the integer stored under them.
        for (uint64_t i = 0; i < c.column->lanes; ++i)
            if (c.expected.validity[i]) {
                ASSERT_EQ(flat_int_at(*f, i), c.expected.ints[i]) << c.name << " " << i;
            }
    }
}

TEST(ComputeHelpers, ScalarArithmeticAndMath) {
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    // In C++ the lowest int64 modulo -1 overflows and can trap, so the helper has to answer 0
    // without dividing. A zero divisor also gives 0, and -7 mod 3 is -1 because the sign follows
    // the dividend.
    EXPECT_EQ(arith_int_scalar(ArithOp::Mod, MIN, -1), 0);
    EXPECT_EQ(arith_int_scalar(ArithOp::Mod, 7, 0), 0);
    EXPECT_EQ(arith_int_scalar(ArithOp::Mod, -7, 3), -1);
    EXPECT_EQ(arith_int_scalar(ArithOp::Add, MAX, 1), MIN);
    // Integer division has no scalar form here, so even 1 / 1 stops.
    EXPECT_THROW(arith_int_scalar(ArithOp::Div, 1, 1), InternalStop);
    EXPECT_TRUE(std::isnan(arith_float_scalar(ArithOp::Mod, 1.0, 0.0)));

    double s = math_scalar(MathFn::Sign, -0.0);
    EXPECT_EQ(s, 0.0);
    // Negative zero compares equal to 0.0, so the sign bit has to be checked separately to show
    // that the result is positive zero.
    EXPECT_FALSE(std::signbit(s));
    EXPECT_TRUE(std::isnan(math_scalar(MathFn::Sign, NAN)));
    // Halves round away from zero; rounding to even would give 2 and -2.
    EXPECT_EQ(math_scalar(MathFn::Round, 2.5), 3.0);
    EXPECT_EQ(math_scalar(MathFn::Round, -2.5), -3.0);
    EXPECT_EQ(math_scalar(MathFn::Ceil, 1.1), 2.0);
}

TEST(ComputeHelpers, TruncationRoundsDownToMultiples) {
    // Codes are offsets from the base -1, so the valid rows are -1, 19 and 9, and rounding down to
    // tens gives -10, 10 and 0. The last row is null and yields 0, where its stored value -1 would
    // give -10.
    ForCodes codes{std::vector<uint8_t>{0, 20, 10, 0}};
    auto r = truncate_for_codes(-1, codes, std::vector<uint8_t>{1, 1, 1, 0}, 10);
    EXPECT_EQ(r, (std::vector<int64_t>{-10, 10, 0, 0}));
    // The running shortcut agrees with the direct formula on walks up and down.
    fixtures::Rng rng{7};
    std::vector<uint16_t> walk(2000);
    uint16_t at = 30000;
    // Steps of -20 to 20 often stay within one multiple of a large unit, while about one step in
    // fifty adds 900 and leaps over many small ones.
    for (auto& w : walk) w = at = uint16_t(at + int(rng.below(41)) - 20 + (rng.below(50) == 0 ? 900 : 0));
    for (int64_t unit : {1, 3, 7, 64, 1000}) {
        auto got = truncate_for_codes(-12345, ForCodes{walk}, std::nullopt, unit);
        for (size_t i = 0; i < walk.size(); ++i) {
            int64_t v = -12345 + walk[i];
            // The remainder is taken twice because % is negative for negative values: for -1 and
            // unit 10 it gives (-1 + 10) % 10 = 9, and -1 - 9 = -10 is the multiple below.
            int64_t m = ((v % unit) + unit) % unit;
            ASSERT_EQ(got[i], v - m) << unit << " " << i;
        }
    }
    EXPECT_EQ(truncate_pair(10, -1, 19), (std::pair<bool, int64_t>{true, -10}));
    // The lowest int64 ends in 808, so the multiple of 10 below it would be two less and does not
    // fit; the false flag reports this.
    EXPECT_FALSE(truncate_pair(10, std::numeric_limits<int64_t>::min(), 0).first);
    EXPECT_THROW(truncate_pair(0, 1, 1), InternalStop);
}

TEST(ComputeHelpers, SelectionValidityAndBoolSelection) {
    std::vector<uint8_t> mask = {1, 0, 1, 0};
    std::vector<uint8_t> tb = {1, 1, 0, 0}, eb = {0, 1, 1, 0};
    using VT = ValidityDesc::Tag;
    ValidityDesc all{VT::AllValid}, none{VT::AllNull}, t{VT::Bytes, tb.data(), 4}, e{VT::Bytes, eb.data(), 4};
    std::vector<uint8_t> ones(4, 1);
    // When every row takes the all-valid side, no validity is returned at all, which callers read
    // as having no nulls.
    EXPECT_FALSE(select_validity(ones, std::nullopt, all, none, 4).has_value());
    EXPECT_EQ(select_validity(mask, std::nullopt, all, none, 4), (std::vector<uint8_t>{1, 0, 1, 0}));
    // The mask picks the second side on rows 1 and 3, where its bytes are 1 and 0; the other rows
    // come from the all-null side.
    EXPECT_EQ(select_validity(mask, std::nullopt, none, e, 4), (std::vector<uint8_t>{0, 1, 0, 0}));
    EXPECT_EQ(select_validity(mask, std::nullopt, t, e, 4), (std::vector<uint8_t>{1, 1, 0, 0}));
    EXPECT_EQ(select_validity(mask, std::vector<uint8_t>{1, 1, 0, 1}, t, all, 4),
              (std::vector<uint8_t>{1, 1, 0, 1}));

    BoolView bt{BoolView::Tag::Bytes, tb.data(), 4};
    BoolView bf{BoolView::Tag::Const, nullptr, 0, nullptr, 0};
    // Rows 0 and 2 read bytes 1 and 0 from the first side, and rows 1 and 3 take the constant 0
    // from the second.
    EXPECT_EQ(select_bool(mask, 4, bt, bf), (std::vector<uint8_t>{1, 0, 0, 0}));
    std::vector<uint8_t> raw = {1, 1, 1, 1};
    CellRef bits = boolbits_block(raw, NO_MASK);
    BoolView bb{BoolView::Tag::Bits, nullptr, 0, bits.get(), 0};
    // A side held as packed bits is not handled here: the empty result tells the caller to use
    // another way.
    EXPECT_FALSE(select_bool(mask, 4, bb, bf).has_value());
}

TEST(ComputeHelpers, StringVectorBuilders) {
    // Ranges are start and end offsets, so 3 to 3 is an empty but valid text, unlike the Null
    // span. End closes the list, and the range after it must not produce a fourth row.
    std::vector<TextSpan> spans = {{TextSpan::Tag::Range, 0, 3}, {TextSpan::Tag::Range, 3, 3},
                                   {TextSpan::Tag::Null}, {TextSpan::Tag::End}, {TextSpan::Tag::Range, 0, 1}};
    Vector v = text_vector_from_spans({'a', 'b', 'c'}, spans);
    auto d = vector_into_str(vector_to_cell(v).get());
    EXPECT_EQ(d.values, (std::vector<std::string>{"abc", "", ""}));
    EXPECT_EQ(d.validity, (std::vector<uint8_t>{1, 1, 0}));

    std::vector<std::string_view> dict = {"x", "a-long-entry-of-bytes"};
    VectorRc values = VectorRc::make(vector_from_cell(views_block(dict, NO_MASK).get()));
    auto more = dict_values_with_text(values, "new-text-longer-than-twelve");
    ASSERT_TRUE(more);
    auto m = vector_into_str(vector_to_cell(**more).get());
    // The old long entry and the added one both exceed twelve bytes, so the new vector must reach
    // the bytes of each.
    EXPECT_EQ(m.values, (std::vector<std::string>{"x", "a-long-entry-of-bytes", "new-text-longer-than-twelve"}));
    std::vector<uint8_t> mask = fixtures::mask_of({1, 0});
    VectorRc holey = VectorRc::make(vector_from_cell(views_block(dict, mask).get()));
    // A dictionary with a null entry is refused, and the result is empty.
    EXPECT_FALSE(dict_values_with_text(holey, "z"));
}

TEST(ComputeHelpers, LaneKernels) {
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    // The three numbers are start, step and length, so the lanes run from MIN + 2 down to MIN. MIN
    // has no positive counterpart and wraps to itself.
    EXPECT_EQ(abs_seq_lanes({MIN + 2, -1, 3}, 3), (std::vector<int64_t>{MAX - 1, MAX, MIN}));
    // The lanes are -3, 2, 7 and 12, and rounding is towards minus infinity, so -3 gives -10 and
    // not 0.
    EXPECT_EQ(truncate_seq_lanes({-3, 5, 4}, 10, 4), (std::vector<int64_t>{-10, 0, 0, 10}));
    EXPECT_THROW(truncate_seq_lanes({0, 1, 1}, 0, 1), InternalStop);
    // The lanes are -5, -2, 1, 4 and 7, which covers values below, inside, on and above the bounds
    // 0 and 4.
    EXPECT_EQ(clamp_seq_lanes({-5, 3, 5}, 0, 4, 5), (std::vector<int64_t>{0, 0, 1, 4, 4}));
    try {
        clamp_int(1, 5, 2);
        ADD_FAILURE() << "no stop";
    } catch (const InternalStop& s) {
        EXPECT_EQ(s.message(), "min > max. min = 5, max = 2");
    }

    std::vector<int64_t> v = {-4, 0, 9};
    auto m = unary_math_collect(std::span<const int64_t>(v), MathFn::Sqrt, 3);
    // A square root of -4 gives NaN and a logarithm of 0 gives minus infinity; neither is an error
    // or a null.
    EXPECT_TRUE(std::isnan(m[0]));
    EXPECT_EQ(m[2], 3.0);
    EXPECT_EQ(unary_math_collect(std::span<const int64_t>(v), MathFn::Log, 3)[1], -INFINITY);
    EXPECT_EQ(unary_math_collect(vec::Lanes::Seq{-1, 1, 3}, MathFn::Sign, 3), (std::vector<double>{-1.0, 0.0, 1.0}));
    // Unlike the Sign case of the unary math kernel above, which returns doubles, this one keeps
    // integers.
    EXPECT_EQ(sign_lanes(std::span<const int64_t>(v), 3), (std::vector<int64_t>{-1, 0, 1}));

    // An integer dictionary block read through its codes.
    std::vector<int64_t> dv = {7, 7, -3, 7};
    Vector d = vector_from_cell(dict_int_block(dv, NO_MASK).get());
    const auto* dict = d.lanes.as<vec::Lanes::IntDict>();
    ASSERT_TRUE(dict);
    EXPECT_EQ(clamp_dict_lanes(*dict, 0, 5, 4), (std::vector<int64_t>{5, 5, 0, 5}));
    EXPECT_EQ(sign_lanes(*dict, 4), (std::vector<int64_t>{1, 1, -1, 1}));

    std::vector<uint8_t> bytes = {1, 0, 1};
    EXPECT_EQ(fill_bool_bytes(bytes, std::nullopt, 1, 3), bytes);
    // Rows 1 and 2 are null and take the fill value 1. Row 2 held 1 already, so row 1 is the one
    // that changes.
    EXPECT_EQ(fill_bool_bytes(bytes, std::vector<uint8_t>{1, 0, 0}, 1, 3), (std::vector<uint8_t>{1, 1, 1}));
    CellRef bits = boolbits_block(bytes, NO_MASK);
    EXPECT_EQ(bits_to_int(bits.get(), 3), (std::vector<int64_t>{1, 0, 1}));
    // The bits are 1, 0, 1. Row 0 is null, so its 1 is replaced by the fill value 0.
    EXPECT_EQ(fill_bool_bits(bits.get(), std::vector<uint8_t>{0, 1, 1}, 0, 3), (std::vector<uint8_t>{0, 0, 1}));
    std::vector<uint32_t> codes = {2, 0, 1};
    EXPECT_EQ(fill_codes(codes, std::vector<uint8_t>{1, 0, 1}, 9), (std::vector<uint32_t>{2, 9, 1}));
    std::vector<uint8_t> table = {5, 6, 7};
    EXPECT_EQ(gather_code_bytes(codes, table), (std::vector<uint8_t>{7, 5, 6}));
    std::vector<uint32_t> bad = {3};
    // Code 3 is one past the end of a table of three entries, so the gather must stop before it
    // reads.
    EXPECT_THROW(gather_code_bytes(bad, table), InternalStop);
}

}  // namespace
}  // namespace dravik
