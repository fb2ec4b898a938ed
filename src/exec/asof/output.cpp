// The as-of join's output: the left columns passed through, then every right
// column that is not a key gathered through the match list (null where a left
// row has no match), in row chunks on scoped threads. Text columns are read
// through one gather source each, which reads only the blocks the matched
// rows fall in, so a few matches into a long right side cost in proportion
// to the matches.
#include <algorithm>

#include "exec/asof/asof.h"
#include "exec/join_schema.h"
#include "exec/parallel.h"
#include "kernels/concat.h"
#include "kernels/gather.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// A slice of the match list to gather from one right column: first and count are positions in the
// list, not rows of the column.
struct GatherJob {
    CellRef column;
    uint64_t first;
    uint64_t count;
    const GatherSource* source = nullptr;  // a text column's, shared by its chunks
};

// The gathered blocks as one column of `rows` rows.
CellRef column_of_blocks(Kind kind, std::vector<CellRef> blocks, uint64_t rows) {
    if (blocks.empty()) return cell_new_ref(kind, Encoding::Plain, 0);
    if (blocks.size() == 1) return std::move(blocks[0]);
    bool nulls = false;
    // The directory is marked as having nulls as soon as one block is.
    for (const CellRef& b : blocks) nulls = nulls || (b->attrs & attrs::HAS_NULLS);
    return directory_cell(kind, std::move(blocks), rows, nulls);
}

// Returns one piece per job, in job order, which the caller relies on to put columns back
// together. The first failing job ends the task.
KernelResult<std::vector<CellRef>> asof_gather_column_task(std::vector<GatherJob> jobs, const AsofMatches& matches) {
    std::vector<CellRef> pieces;
    pieces.reserve(jobs.size());
    for (GatherJob& job : jobs) {
        // Comparing count with what is left after first avoids a sum that could wrap. With 10
        // matches, first 8 and count 3, only 2 are left and the task stops.
        if (job.first > matches.size() || job.count > matches.size() - job.first)
            stop("range end index " + std::to_string(job.first + job.count) + " out of range for slice of length " +
                 std::to_string(matches.size()));
        const std::span<const AsofMatch> rows(matches.data() + job.first, job.count);
        if (job.source) {
            // Row numbers are checked for present matches alone. An unmatched entry carries row 0,
            // which would be out of range for an empty right column although nothing is read from
            // it.
            for (const AsofMatch& m : rows)
                if ((m.present & 1) && m.row >= job.column->lanes) stop_index(job.column->lanes, m.row);
            auto blocks = gather_rows(*job.source, GatherIndices::of_optional(rows));
            if (!blocks) return fail(blocks.error());
            pieces.push_back(column_of_blocks(kind_from_byte(job.column->kind), std::move(*blocks), job.count));
            // The job's reference is dropped as soon as its piece exists, so the task does not
            // hold on to input columns it has finished with.
            job.column.reset();
            continue;
        }
        auto piece = take_opt(job.column, rows);
        job.column.reset();
        if (!piece) return fail(piece.error());
        pieces.push_back(std::move(*piece));
    }
    return pieces;
}

// A Table column is always gathered in one job and therefore never passes through the concat at
// the end.
bool chunkable(Kind k) { return k != Kind::Table; }

}  // namespace

KernelResult<AsofJoined> asof_gather_output(const std::vector<CellRef>& left_cols,
                                            const std::vector<std::string>& left_names,
                                            const std::vector<CellRef>& right_cols,
                                            const std::vector<std::string>& right_names, const std::string& right_on,
                                            const std::vector<NamePair>& by, const AsofMatches& matches) {
    const Schema ls = schema_of_columns(left_names, left_cols);
    const Schema rs = schema_of_columns(right_names, right_cols);
    // The right on key joins the by keys in this set, which both shapes the output schema and
    // decides below which right columns are gathered.
    KeySet keys = join_right_key_set(by);
    keys.insert(right_on);
    const Schema schema = DV_TRY(join_output_schema(ls, rs, keys));

    AsofJoined out;
    for (const SchemaEntry& e : schema.entries) out.names.push_back(e.name);
    out.columns = left_cols;

    // These point into right_cols, which the caller keeps alive for the whole call.
    std::vector<const CellRef*> gathered;
    const size_t nr = std::min(right_cols.size(), right_names.size());
    for (size_t i = 0; i < nr; ++i)
        if (!keys.contains(right_names[i])) gathered.push_back(&right_cols[i]);

    const uint64_t threads = effective_workers();
    const uint64_t n = matches.size();
    const std::vector<uint64_t> sizes = split_balanced(n, threads);
    std::vector<bool> chunked(gathered.size());
    // One source per text column, alive until every chunk has been gathered.
    std::vector<std::optional<GatherSource>> sources(gathered.size());
    // The vector has its final size before the jobs take pointers into it. Growing it afterwards
    // would leave them dangling.
    for (size_t c = 0; c < gathered.size(); ++c)
        if (kind_from_byte((*gathered[c])->kind) == Kind::Str) sources[c].emplace(gather_source_new(*gathered[c]));
    auto source_of = [&](size_t c) { return sources[c] ? &*sources[c] : nullptr; };
    std::vector<GatherJob> jobs;
    for (size_t c = 0; c < gathered.size(); ++c) {
        // With a single slice there is nothing to split, so the column is gathered whole and needs
        // no concat.
        chunked[c] = sizes.size() > 1 && chunkable(kind_from_byte((*gathered[c])->kind));
        if (!chunked[c]) jobs.push_back(GatherJob{*gathered[c], 0, n, source_of(c)});
    }
    for (size_t c = 0; c < gathered.size(); ++c) {
        if (!chunked[c]) continue;
        uint64_t first = 0;
        // Each slice starts where the last one ended: sizes 3, 3 and 2 give starts 0, 3 and 6.
        for (uint64_t s : sizes) {
            jobs.push_back(GatherJob{*gathered[c], first, s, source_of(c)});
            first += s;
        }
    }

    std::vector<CellRef> pieces;
    if (threads > 1 && jobs.size() > 1) {
        const uint64_t groups = std::min<uint64_t>(jobs.size(), threads);
        // Rounded up so that there are never more batches than groups: 10 jobs on 4 threads give
        // per = 3 and batches of 3, 3, 3 and 1. Batches are contiguous, which keeps the job order.
        const uint64_t per = jobs.size() / groups + (jobs.size() % groups != 0);
        std::vector<std::vector<GatherJob>> batches;
        for (size_t i = 0; i < jobs.size(); i += per) {
            const size_t end = std::min<size_t>(i + per, jobs.size());
            batches.emplace_back(std::make_move_iterator(jobs.begin() + i), std::make_move_iterator(jobs.begin() + end));
        }
        auto done = DV_TRY(scoped_map(std::move(batches), threads, [&](std::vector<GatherJob>&& b) {
            return asof_gather_column_task(std::move(b), matches);
        }));
        // Flattening batch by batch restores the order of the job list, and the positions computed
        // below count on it.
        for (auto& group : done)
            for (CellRef& p : group) pieces.push_back(std::move(p));
    } else {
        pieces = DV_TRY(asof_gather_column_task(std::move(jobs), matches));
    }

    // Single columns come first in the job list, then the chunks of each chunked column.
    size_t single = 0, next_chunk = 0;
    for (size_t c = 0; c < gathered.size(); ++c) single += !chunked[c];
    // Take right columns A, T and B where T is a Table, with three slices. The jobs are T, A0, A1,
    // A2, B0, B1, B2, so single is 1, A takes pieces 1 to 3, T takes piece 0 and B takes pieces 4
    // to 6.
    next_chunk = single;
    size_t next_single = 0;
    // Walks the columns in their original order, not in job order, so that the columns line up
    // with the names from the schema.
    for (size_t c = 0; c < gathered.size(); ++c) {
        if (!chunked[c]) {
            if (next_single >= single) stop("one output per single column");
            out.columns.push_back(std::move(pieces[next_single++]));
            continue;
        }
        // Checked before the iterators are formed, since a short piece list would otherwise be
        // read past its end.
        if (next_chunk + sizes.size() > pieces.size()) stop("one piece-group per chunked column");
        std::vector<CellRef> parts(std::make_move_iterator(pieces.begin() + next_chunk),
                                   std::make_move_iterator(pieces.begin() + next_chunk + sizes.size()));
        next_chunk += sizes.size();
        out.columns.push_back(DV_TRY(kernels::concat(std::move(parts))));
    }
    return out;
}

}  // namespace dravik
