#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kelstats::core {
namespace {

TEST(Error, EveryKindDisplaysItsFixedText) {
    struct Case {
        Error error;
        ErrorKind kind;
        std::string display;
    };
    const Case cases[] = {
        {Error::config("Invalid interval: abc"), ErrorKind::Config,
         "Configuration error: Invalid interval: abc"},
        {Error::database("no such table: x"), ErrorKind::Database,
         "Database error: no such table: x"},
        {Error::io(os_error(ENOENT)), ErrorKind::Io,
         "IO error: No such file or directory (os error 2)"},
        {Error::parse("bad"), ErrorKind::Parse, "Parse error: bad"},
        {Error::plugin("p", "m"), ErrorKind::Plugin, "Plugin error: p: m"},
        {Error::plugin_timeout("x", 30), ErrorKind::PluginTimeout,
         "Plugin timeout: x exceeded 30s"},
        {Error::db_schema_failure("p", "m"), ErrorKind::DbSchemaFailure,
         "Plugin p hit DB schema error: m"},
        {Error::unsupported_kel_version(7), ErrorKind::UnsupportedKelVersion,
         "KEL version 7 not supported"},
        {Error::user_not_found("bob"), ErrorKind::UserNotFound, "User not found: bob"},
        {Error::user_lookup_failed("bob", 5), ErrorKind::UserLookupFailed,
         "User lookup failed for bob: errno 5"},
        {Error::chart("c"), ErrorKind::Chart, "Chart error: c"},
        {Error::migration("m"), ErrorKind::Migration, "Migration error: m"},
    };
    int number = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(static_cast<int>(c.kind), number++);
        EXPECT_EQ(c.error.display(), c.display);
    }
}

TEST(Error, DiagnosticFormNamesKindAndFields) {
    EXPECT_EQ(Error::config("say \"hi\"").diagnostic(), "Config(\"say \\\"hi\\\"\")");
    EXPECT_EQ(Error::user_lookup_failed("bob", 5).diagnostic(),
              "UserLookupFailed { username: \"bob\", errno: 5 }");
    EXPECT_EQ(Error::plugin_timeout("x", 30).diagnostic(),
              "PluginTimeout { plugin_name: \"x\", timeout_secs: 30 }");
    EXPECT_EQ(Error::io(os_error(EACCES)).diagnostic(),
              "Io(Os { code: 13, message: \"Permission denied\" })");
}

TEST(Error, OnlyIoHasACause) {
    const Error io = Error::io(os_error(EACCES));
    ASSERT_NE(io.cause(), nullptr);
    EXPECT_EQ(describe(*io.cause()), "Permission denied (os error 13)");
    EXPECT_EQ(Error::database("x").cause(), nullptr);
}

TEST(Error, IoFailuresWithoutErrnoReadAsTheirOwnText) {
    EXPECT_EQ(Error::io(IoErrc::InvalidUtf8).display(),
              "IO error: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace kelstats::core
