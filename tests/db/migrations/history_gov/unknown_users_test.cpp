#include "db/migrations/history_gov/unknown_users.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelstats::db::migrations::history_gov {
namespace {

SqlArg null_arg() {
    return SqlArg{};
}
SqlArg whole(std::int64_t v) {
    SqlArg a;
    a.kind = SqlArg::Kind::Integer;
    a.integer = v;
    return a;
}
SqlArg real(double v) {
    SqlArg a;
    a.kind = SqlArg::Kind::Real;
    a.real = v;
    return a;
}
SqlArg text(std::string_view v, SqlArg::Kind kind = SqlArg::Kind::Text) {
    SqlArg a;
    a.kind = kind;
    a.text = v;
    return a;
}

std::vector<std::string> names(const std::vector<UnknownPair>& pairs) {
    std::vector<std::string> out;
    for (const UnknownPair& p : pairs) {
        out.push_back(p.username + "@" + p.server_id);
    }
    return out;
}

// The tool's reading order is SQLite's ORDER BY: the replayed warnings follow it only if the
// comparison does, storage class first, numbers exactly.
TEST(UnknownUsers, ValuesCompareAsSqliteOrdersThem) {
    const struct {
        SqlArg a, b;
        int order;
    } cases[] = {
        {null_arg(), null_arg(), 0},
        {null_arg(), whole(-5), -1},
        {whole(7), text("0"), -1},
        {text("z"), text("a", SqlArg::Kind::Blob), -1},
        {whole(2), real(2.0), 0},
        {whole(2), real(2.5), -1},
        {real(-0.5), whole(0), -1},
        // 2^53 + 1 has no double: a conversion either way would call these equal.
        {whole(9007199254740993), real(9007199254740992.0), 1},
        {whole(INT64_MAX), real(9223372036854775808.0), -1},
        {text("ab"), text("abc"), -1},
        {text("B"), text("a"), -1},  // bytes, not letters
        {text("same"), text("same"), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sqlite_order(c.a, c.b), c.order) << "case " << (&c - cases);
        EXPECT_EQ(sqlite_order(c.b, c.a), -c.order) << "case " << (&c - cases) << ", swapped";
    }
}

// A statement meets rows in whatever order its plan reads them; the pairs come out by their
// first row in the tool's order, each once.
TEST(UnknownUsers, PairsMetAreHandedOverInReadingOrderOnce) {
    MetUnknown met;
    const auto meet = [&](std::int64_t ts, std::string_view user, std::string_view server) {
        met.met(user, server, ts, text(user), text(server));
    };
    meet(110, "mid", "srv-b");
    meet(107, "zed", "srv-b");
    meet(107, "mid", "srv-b");  // an earlier row of a pair met already
    meet(107, "amy", "srv-e");
    meet(107, "amy", "srv-b");
    const std::vector<UnknownPair> first = met.take();
    EXPECT_EQ(names(first),
              (std::vector<std::string>{"amy@srv-b", "amy@srv-e", "mid@srv-b", "zed@srv-b"}));
    EXPECT_EQ(std::get<std::int64_t>(first[2].first_ts), 107);

    meet(100, "mid", "srv-b");  // handed over already
    meet(120, "new", "srv-b");
    meet(50, "new", "srv-b");
    const std::vector<UnknownPair> second = met.take();
    ASSERT_EQ(names(second), std::vector<std::string>{"new@srv-b"});
    EXPECT_EQ(std::get<std::int64_t>(second[0].first_ts), 50);
    EXPECT_TRUE(met.take().empty());
}

TEST(UnknownUsers, PairsFoundBeforeAreToldAsTheRangesOfTheirFirstRowsAreDone) {
    PendingWarnings pending;
    pending.add({"a", "s", std::int64_t{5}});
    pending.add({"b", "s", 7.5});
    pending.add({"c", "s", std::int64_t{12}});
    pending.add({"d", "s", std::monostate{}});  // a NULL or a text time stamp: no range's
    EXPECT_TRUE(pending.take_met_by(4).empty());
    EXPECT_EQ(names(pending.take_met_by(7)), std::vector<std::string>{"a@s"});
    EXPECT_EQ(names(pending.take_met_by(10)), std::vector<std::string>{"b@s"});
    EXPECT_EQ(names(pending.take_met_by(std::nullopt)), std::vector<std::string>{"c@s"});
    EXPECT_TRUE(pending.take_met_by(std::nullopt).empty());
}

}  // namespace
}  // namespace kelstats::db::migrations::history_gov
