#include "db/replicas/log_position.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelstats::db::replicas {
namespace {

struct ReachedCase {
    std::string applied;  // a replica's gtid_slave_pos
    std::string target;   // the primary's last GTID
    bool reached;
};

// The replica's list against the copy's own last transaction: domain by domain, an older
// sequence or a missing domain is not there yet, whatever the server numbers.
TEST(LogPosition, AGtidListReachesATargetDomainByDomain) {
    const ReachedCase cases[] = {
        {"0-1-100", "0-1-100", true},
        {"0-1-101", "0-1-100", true},
        {"0-1-99", "0-1-100", false},
        {"0-2-100", "0-1-100", true},  // a failover's new primary numbers on in the domain
        {"1-1-500", "0-1-100", false},
        {"", "0-1-100", false},
        {"0-1-5,1-1-100", "1-1-100", true},
        {"0-1-5,\n1-1-100", "0-1-5,1-1-100", true},
        {"0-1-100", "", true},  // nothing logged is applied everywhere
        {"0-1-18446744073709551615", "0-1-18446744073709551614", true},
    };
    for (const ReachedCase& c : cases) {
        const auto applied = LogPosition::parse_gtid_list(c.applied);
        const auto target = LogPosition::parse_gtid_list(c.target);
        ASSERT_TRUE(applied && target) << c.applied << " / " << c.target;
        EXPECT_EQ(applied->reached(*target), c.reached) << c.applied << " / " << c.target;
    }
}

TEST(LogPosition, AnythingButAGtidListIsNone) {
    for (const char* text : {"0-1", "0-1-", "x-1-2", "0-1-2,", "0--2", "0-1-2-3", "-1-1-2"}) {
        EXPECT_FALSE(LogPosition::parse_gtid_list(text)) << text;
    }
}

TEST(LogPosition, OneStreamComparesItsNumbers) {
    EXPECT_TRUE(LogPosition::single(10).reached(LogPosition::single(10)));
    EXPECT_FALSE(LogPosition::single(9).reached(LogPosition::single(10)));
    EXPECT_FALSE(LogPosition().reached(LogPosition::single(1)));
}

}  // namespace
}  // namespace kelstats::db::replicas
