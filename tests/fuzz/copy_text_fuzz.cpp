// The COPY text escaping: any bytes, escaped as one field, hold no byte that would end the
// field or the row, are never read as NULL, and decode back to the very same bytes the way the
// server reads COPY's text format.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sql/copy_text.hpp"
#include "fuzz_support.hpp"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// How PostgreSQL reads one field of COPY's text format: nothing for the NULL marker,
// otherwise the bytes with the backslash escapes resolved (\b \f \n \r \t \v, up to three
// octal digits, \x with one or two hex digits; a backslash before anything else stands for
// that character).
std::optional<std::string> decode_field(std::string_view field) {
    if (field == "\\N") {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char c = field[++i];
        if (c >= '0' && c <= '7') {
            int value = c - '0';
            for (int digits = 1;
                 digits < 3 && i + 1 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '7';
                 ++digits) {
                value = value * 8 + (field[++i] - '0');
            }
            out += static_cast<char>(value & 0xFF);
        } else if (c == 'x' && i + 1 < field.size() && hex_value(field[i + 1]) >= 0) {
            int value = hex_value(field[++i]);
            if (i + 1 < field.size() && hex_value(field[i + 1]) >= 0) {
                value = value * 16 + hex_value(field[++i]);
            }
            out += static_cast<char>(value);
        } else {
            switch (c) {
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'v':
                    out += '\v';
                    break;
                default:
                    out += c;
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string field;
    kelstats::db::append_copy_text(field, text);
    kelstats::fuzz::check(field.find_first_of("\t\n\r") == std::string::npos,
                          "no tab, line feed or carriage return is left in the field");
    const std::optional<std::string> decoded = decode_field(field);
    kelstats::fuzz::check(decoded.has_value(), "a text is never read as NULL");
    kelstats::fuzz::check(*decoded == text, "the field decodes to the original bytes");
    return 0;
}
