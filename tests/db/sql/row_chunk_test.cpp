#include "db/sql/row_chunk.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelstats::db {
namespace {

// A reader holds the text of one value while it asks for others, some of them numbers whose
// text is written only then (the governor history conversion reads the user name, then the
// server identifier, then the numbers of a row): what it holds must stay as it was.
TEST(RowChunk, ATextStaysValidWhileNumbersAreWritten) {
    RowChunk chunk;
    chunk.columns = {"username", "server_id", "ts", "sum_cpu"};
    constexpr std::size_t kRows = 200;
    chunk.clear(kRows);
    for (std::size_t row = 0; row < kRows; ++row) {
        chunk.set_text(row, 0, "a-user-name-longer-than-any-inline-buffer-" + std::to_string(row));
        chunk.set_integer(row, 1, 9000000000000 + static_cast<std::int64_t>(row));
        chunk.set_integer(row, 2, 1700000000 + static_cast<std::int64_t>(row));
        chunk.set_real(row, 3, 0.1 * static_cast<double>(row));
    }
    chunk.rows = kRows;
    std::string_view first_answer;  // row 7's server identifier, the first time it was asked
    for (std::size_t row = 0; row < kRows; ++row) {
        const std::string_view name = chunk.at(row, 0);
        const std::string_view server = chunk.at(row, 1);
        if (row == 7) {
            first_answer = server;
        }
        const std::string_view ts = chunk.at(row, 2);
        chunk.at(row, 3);
        EXPECT_EQ(name, "a-user-name-longer-than-any-inline-buffer-" + std::to_string(row));
        EXPECT_EQ(server, std::to_string(9000000000000 + row));
        EXPECT_EQ(ts, std::to_string(1700000000 + row));
    }
    // Asked again, a number's text is the one written the first time.
    const std::string_view again = chunk.at(7, 1);
    EXPECT_EQ(again.data(), first_answer.data());
    EXPECT_EQ(again, "9000000000007");
}

}  // namespace
}  // namespace kelstats::db
