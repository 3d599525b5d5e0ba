/*
 * Runs a table of typed values through append_copy_field and compares the text of each field: tab,
 * newline, carriage return and backslash are escaped, other bytes pass unchanged, and NULL stays
 * distinct from an empty text.
 */
#include "db/sql/copy_text.hpp"

#include <gtest/gtest.h>

namespace kelstats::db {
namespace {

TEST(CopyText, FieldsEscapeOnlyWhatWouldEndThemOrStartAnEscape) {
    struct Case {
        SqlParam value;
        std::string field;
    };
    // The lowest 64-bit integer is written as a subtraction because its digits alone overflow the
    // literal.
    const Case cases[] = {
        {SqlParam::Text("plain words"), "plain words"},
        {SqlParam::Text("a\tb\nc\rd"), "a\\tb\\nc\\rd"},
        {SqlParam::Text("\\N"), "\\\\N"},  // text that reads like the NULL marker
        {SqlParam::Text("ends in \\"), "ends in \\\\"},
        {SqlParam::Text("caf\xC3\xA9 \x01\x7F"), "caf\xC3\xA9 \x01\x7F"},
        {SqlParam::Text(""), ""},
        {SqlParam::Int(-9223372036854775807 - 1), "-9223372036854775808"},
        {SqlParam::Float(0.1), "0.1"},
        {SqlParam::Float(1e21), "1000000000000000000000"},
        {SqlParam::Nothing(), "\\N"},
    };
    for (const Case& c : cases) {
        // Text already in the buffer must survive, as fields are appended to it.
        std::string out = "prefix|";
        append_copy_field(out, c.value);
        EXPECT_EQ(out, "prefix|" + c.field);
    }
}

}  // namespace
}  // namespace kelstats::db
