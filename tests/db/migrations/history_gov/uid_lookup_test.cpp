/*
 * Looks up accounts of the machine the test runs on, which must have daemon and root, and names
 * that must fail as not found.
 */
#include "db/migrations/history_gov/uid_lookup.hpp"

#include <gtest/gtest.h>
#include <pwd.h>

namespace kelstats::db::migrations::history_gov {
namespace {

TEST(LookupSystemUid, KnownUnknownAndImpossibleNames) {
    const passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    EXPECT_EQ(lookup_system_uid("daemon"), daemon->pw_uid);
    EXPECT_EQ(lookup_system_uid("root"), 0u);

    // The explicit length keeps the NUL inside the second name, which would otherwise end at "da".
    for (std::string_view name : {std::string_view("no-such-user-kelstats"),
                                  std::string_view("da\0emon", 7), std::string_view("")}) {
        auto uid = lookup_system_uid(name);
        ASSERT_FALSE(uid);
        EXPECT_EQ(uid.error().kind(), core::ErrorKind::UserNotFound);
        EXPECT_EQ(uid.error().text(), std::string(name));
    }
}

}  // namespace
}  // namespace kelstats::db::migrations::history_gov
