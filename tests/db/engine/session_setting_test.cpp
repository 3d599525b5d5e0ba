#include "db/engine/session_setting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/db_servers.hpp"

namespace kelstats::db {
namespace {

using ::testing::HasSubstr;

struct Case {
    const char* name;
    const char* set;
    const char* restore;
    bool body_fails;
    bool body_runs;
    std::optional<std::string> error;  // a part of the failure's text; none when it succeeds
    std::int64_t timeout_after;
};

// The setting holds for the body only; a failure is the first that matters: the setting's,
// else the body's, else the restore's. The restore runs whatever the body gave.
TEST(SessionSetting, TheBodyRunsWithTheSettingWhichIsPutBackOnEveryPath) {
    const Case cases[] = {
        {"all goes well", "PRAGMA busy_timeout = 1234", "PRAGMA busy_timeout = 77", false, true,
         std::nullopt, 77},
        {"the body fails", "PRAGMA busy_timeout = 1234", "PRAGMA busy_timeout = 77", true, true,
         "the body failed", 77},
        {"the restore fails", "PRAGMA busy_timeout = 1234", "PRAGMA busy_timeout = (", false, true,
         "syntax error", 1234},
        {"both fail", "PRAGMA busy_timeout = 1234", "PRAGMA busy_timeout = (", true, true,
         "the body failed", 1234},
        {"the setting fails", "PRAGMA busy_timeout = (", "PRAGMA busy_timeout = 77", false, false,
         "syntax error", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestDatabase database(DbKind::Sqlite);
        auto connected = Engine::connect(database.config());
        ASSERT_TRUE(connected) << connected.error().display();
        Engine& engine = **connected;
        ASSERT_TRUE(engine.execute("PRAGMA busy_timeout = 500"));

        std::optional<std::int64_t> seen;
        auto done = with_setting(engine, c.set, c.restore, [&]() -> tl::expected<void, Error> {
            auto timeout = engine.fetch_i64("PRAGMA busy_timeout");
            seen = timeout.value_or(-1);
            if (c.body_fails) {
                return tl::unexpected(Error::database("the body failed"));
            }
            return {};
        });
        if (c.body_runs) {
            EXPECT_EQ(seen, 1234);
        } else {
            EXPECT_FALSE(seen.has_value());
        }
        if (c.error) {
            ASSERT_FALSE(done);
            EXPECT_THAT(done.error().display(), HasSubstr(*c.error));
        } else {
            EXPECT_TRUE(done) << done.error().display();
        }
        EXPECT_EQ(engine.fetch_i64("PRAGMA busy_timeout").value_or(-1), c.timeout_after);
    }
}

}  // namespace
}  // namespace kelstats::db
