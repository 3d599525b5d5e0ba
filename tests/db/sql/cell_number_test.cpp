/*
 * Checks how one cell of a row chunk reads as a signed integer, an unsigned integer and a real.
 * chunk_of stores a value through the setter for its kind, and the tests read it back with
 * integer_at and real_at, where an empty optional means the cell is no such number. Infinities and
 * NaN have a test of their own, since NaN equals nothing, itself included, and so cannot stand in
 * a table compared with EXPECT_EQ.
 */
#include "db/sql/cell_number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace kelstats::db {
namespace {

// One value of a chunk, as a back end hands it over.
struct Cell {
    enum class As { Text, Integer, Real } as;
    // Only the member that `as` selects is stored, so a table row may leave out those after it.
    std::string text;
    std::int64_t integer = 0;
    double real = 0;
};

struct Case {
    const char* name;
    Cell cell;
    std::optional<std::int64_t> signed_integer;
    std::optional<std::uint64_t> unsigned_integer;
    std::optional<double> real;
};

RowChunk chunk_of(const Cell& cell) {
    RowChunk chunk;
    // The value sits in the second column: a reader that ignored its column argument would meet
    // the "x" of the first, which is no number.
    chunk.columns = {"before", "value"};
    chunk.clear(1);
    chunk.set_text(0, 0, "x");
    switch (cell.as) {
        case Cell::As::Text:
            chunk.set_text(0, 1, cell.text);
            break;
        case Cell::As::Integer:
            chunk.set_integer(0, 1, cell.integer);
            break;
        case Cell::As::Real:
            chunk.set_real(0, 1, cell.real);
            break;
    }
    chunk.rows = 1;
    return chunk;
}

// A number the back end gave is taken as it is; a text (a back end that reads numbers as
// text) only when all of it is the number.
TEST(CellNumber, ANumberIsTakenAsGivenAndATextOnlyWhenWhollyANumber) {
    using As = Cell::As;
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: the integers keep it exactly, the
    // real gives 9007199254740992. 18446744073709551616 is 2^64, one past the largest unsigned
    // value, so only the real remains.
    const Case cases[] = {
        {"an integer", {As::Integer, "", 7}, 7, 7u, 7.0},
        {"a large integer",
         {As::Integer, "", 9007199254740993},
         9007199254740993,
         9007199254740993u,
         9007199254740992.0},
        {"a real", {As::Real, "", 0, 2.5}, std::nullopt, std::nullopt, 2.5},
        {"a whole number's text", {As::Text, "42"}, 42, 42u, 42.0},
        {"a negative text", {As::Text, "-3"}, -3, std::nullopt, -3.0},
        {"a leading plus", {As::Text, "+5"}, 5, 5u, 5.0},
        {"a plus then a minus", {As::Text, "+-1"}, std::nullopt, std::nullopt, std::nullopt},
        {"a fraction's text", {As::Text, "1.5"}, std::nullopt, std::nullopt, 1.5},
        {"an exponent", {As::Text, "1e3"}, std::nullopt, std::nullopt, 1000.0},
        {"trailing text", {As::Text, "12abc"}, std::nullopt, std::nullopt, std::nullopt},
        {"a blank", {As::Text, " 12"}, std::nullopt, std::nullopt, std::nullopt},
        {"an empty text", {As::Text, ""}, std::nullopt, std::nullopt, std::nullopt},
        {"beyond 64 bits",
         {As::Text, "18446744073709551616"},
         std::nullopt,
         std::nullopt,
         18446744073709551616.0},
        {"the word for NULL", {As::Text, "NULL"}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RowChunk chunk = chunk_of(c.cell);
        EXPECT_EQ(integer_at<std::int64_t>(chunk, 0, 1), c.signed_integer);
        EXPECT_EQ(integer_at<std::uint64_t>(chunk, 0, 1), c.unsigned_integer);
        EXPECT_EQ(real_at(chunk, 0, 1), c.real);
    }
}

TEST(CellNumber, TheWordsForInfinityAndNotANumberAreReals) {
    RowChunk chunk = chunk_of({Cell::As::Text, "inf"});
    EXPECT_EQ(real_at(chunk, 0, 1), HUGE_VAL);
    chunk = chunk_of({Cell::As::Text, "-inf"});
    EXPECT_EQ(real_at(chunk, 0, 1), -HUGE_VAL);
    chunk = chunk_of({Cell::As::Text, "nan"});
    const std::optional<double> nan = real_at(chunk, 0, 1);
    // Stops the test here if the optional is empty, as the next line dereferences it.
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace kelstats::db
