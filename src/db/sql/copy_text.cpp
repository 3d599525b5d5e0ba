/*
 * Appends bound values to the caller's buffer in COPY's text form, escaping only strings; tabs
 * between fields and row ends are left to the caller.
 */
#include "db/sql/copy_text.hpp"

#include <charconv>

#include "db/sql/value_text.hpp"

namespace kelstats::db {

void append_copy_text(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
}

void append_copy_field(std::string& out, const SqlParam& value) {
    const SqlParam::Value& v = value.value;
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
        // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot
        // run out of room.
        char digits[24];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *n);
        out.append(digits, end);
    } else if (const auto* d = std::get_if<double>(&v)) {
        out += float_text(*d);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
        append_copy_text(out, *t);
    } else {
        // Written unescaped, so it stays distinct from a string holding the same two characters,
        // whose backslash is doubled.
        out += "\\N";
    }
}

}  // namespace kelstats::db
