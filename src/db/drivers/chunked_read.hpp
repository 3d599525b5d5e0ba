// The loop every back end's chunked read shares: fill a chunk with up to `chunk_rows` rows,
// hand it on, and go on until the rows run out, the sink says stop or a row cannot be read
// (a chunk that a failure cut short is not handed on).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>

#include <tl/expected.hpp>

#include "core/try.hpp"
#include "db/drivers/connection.hpp"

namespace kelstats::db {

// `next_row(chunk, row)` puts the next row of the result at `row` of the chunk and yields
// true, or yields false when there is none left.
template <typename NextRow>
requires std::invocable<NextRow&, RowChunk&, std::size_t>
[[nodiscard]] DbResult<void> read_chunks(RowChunk& chunk, std::size_t chunk_rows,
                                         NextRow&& next_row, const ChunkSink& sink) {
    chunk_rows = std::max<std::size_t>(chunk_rows, 1);
    while (true) {
        chunk.clear(chunk_rows);
        bool more = true;
        while (chunk.rows < chunk_rows) {
            TRY_ASSIGN(const bool got, next_row(chunk, chunk.rows));
            if (!got) {
                more = false;
                break;
            }
            ++chunk.rows;
        }
        if (chunk.rows > 0 && !sink(chunk)) {
            return {};
        }
        if (!more) {
            return {};
        }
    }
}

}  // namespace kelstats::db
