#include "db/address/credentials.hpp"

#include <gtest/gtest.h>

namespace kelstats::db {
namespace {

TEST(MaskCredentials, OnlyPasswordsOfTheThreeSchemesAreReplaced) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"error connecting to mysql://bob:s3cret@db:3306/stats: refused",
         "error connecting to mysql://bob:***@db:3306/stats: refused"},
        {"postgres://u:p@h/db", "postgres://u:***@h/db"},
        {"postgresql://u:p@h/db", "postgresql://u:***@h/db"},
        {"mysql://u:@h/db", "mysql://u:***@h/db"},  // an empty password is masked too
        {"mysql://root@127.0.0.1:3306/kelstats2", "mysql://root@127.0.0.1:3306/kelstats2"},
        {"mysql://no-at-sign-here", "mysql://no-at-sign-here"},
        {"a mysql://x:1@h b postgres://y:2@k c", "a mysql://x:***@h b postgres://y:***@k c"},
        // The first ":" after the scheme ends the user, the first "@" after it the password.
        {"mysql://u:pa:ss@h/db", "mysql://u:***@h/db"},
        {"mysql://u:p@ss@h/db", "mysql://u:***@ss@h/db"},
        // "postgres://" does not occur inside "postgresql://".
        {"postgresql://root@h/db then postgres://v:w@h",
         "postgresql://root@h/db then postgres://v:***@h"},
        {"mysql://u@h/db postgres://a:b@c", "mysql://u@h/db postgres://a:***@c"},
        {"nothing to see", "nothing to see"},
        {"MYSQL://u:p@h", "MYSQL://u:p@h"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mask_credentials(c.text), c.expected) << c.text;
    }
}

TEST(HidePassword, TheAddressPasswordIsHiddenWhereverItShows) {
    struct Case {
        std::string_view text;
        std::string_view url;
        std::string_view expected;
    };
    const Case cases[] = {
        // libpq's reading of a user name with an at sign: the password ends up in the port.
        {R"(invalid integer value "s3cret@127.0.0.1" for connection option "port")",
         "postgresql://kt@server:s3cret@127.0.0.1:5432/kt",
         R"(invalid integer value "***@127.0.0.1" for connection option "port")"},
        // Percent-encoded in the address, decoded in the text, and split at its own "@".
        {"password a/b rejected", "mysql://u:a%2Fb@h/db", "password *** rejected"},
        {"host \"ss@h\" unknown", "postgresql://u:pa@ss@h/db", "host \"***@h\" unknown"},
        {"pa:ss and pa:ss", "mysql://u:pa:ss@h/db", "*** and ***"},
        // No password, or no credentials at all: nothing to hide.
        {"user u refused", "mysql://u@h/db", "user u refused"},
        {"h refused", "postgresql://h/db", "h refused"},
        {"u refused", "mysql://u:@h/db", "u refused"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hide_password(c.text, c.url), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace kelstats::db
