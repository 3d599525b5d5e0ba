#include "core/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/error.hpp"

namespace kelstats::core {
namespace {

tl::expected<std::unique_ptr<int>, Error> made(bool ok, int value) {
    if (!ok) {
        return tl::unexpected(Error::database("made failed"));
    }
    return std::make_unique<int>(value);
}

// Counts how far the body got, so that a failure is seen to stop it right there.
tl::expected<int, Error> sum(bool first_ok, bool second_ok, int& reached) {
    TRY_ASSIGN(const std::unique_ptr<int> first, made(first_ok, 2));
    reached = 1;
    TRY_ASSIGN(std::unique_ptr<int> second, made(second_ok, 3));
    reached = 2;
    TRY(made(true, 0));
    return *first + *second;
}

tl::expected<void, Error> checked(bool ok, int& reached) {
    TRY(made(ok, 1));
    reached = 1;
    return {};
}

TEST(Try, PassesTheFirstFailureOnAndStopsThere) {
    struct Case {
        bool first_ok;
        bool second_ok;
        int reached;
    };
    for (const Case c : {Case{true, true, 2}, Case{false, true, 0}, Case{true, false, 1}}) {
        int reached = 0;
        const auto result = sum(c.first_ok, c.second_ok, reached);
        EXPECT_EQ(reached, c.reached);
        if (c.first_ok && c.second_ok) {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, 5);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), "made failed");
        }
    }
    int reached = 0;
    EXPECT_FALSE(checked(false, reached));
    EXPECT_EQ(reached, 0);
    EXPECT_TRUE(checked(true, reached));
    EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace kelstats::core
