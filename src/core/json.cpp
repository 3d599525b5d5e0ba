/*
 * Builds JSON text by appending to strings, with no document tree in between. The free functions
 * turn single values into JSON, while Object and Array each keep a body that begins with the
 * opening bracket. Their str() returns a copy with the closing bracket added, so more can be
 * appended afterwards. Object's adders go through member(), which places the comma and escapes the
 * name, and text given to raw() is pasted in as it stands.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <cmath>

namespace kelstats::core::json {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8_length(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Read before any size check, so `s` must not be empty; string() calls this only while text
    // remains.
    const unsigned char b0 = byte(0);
    std::size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        // Only the second byte's range depends on the first. After E0 a byte below A0 would be
        // overlong, and after ED a byte above 9F would give a surrogate.
        low = b0 == 0xE0 ? 0xA0 : 0x80;
        high = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
        low = b0 == 0xF0 ? 0x90 : 0x80;
        high = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test comes first, so that byte(1) is not read past the end of a truncated sequence.
    if (s.size() < n || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < n; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return n;
}

void escape_ascii(std::string& out, char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        default:
            break;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
        out += c;
    }
}

}  // namespace

std::string string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        if (static_cast<unsigned char>(text[0]) < 0x80) {
            escape_ascii(out, text[0]);
            text.remove_prefix(1);
            continue;
        }
        const std::size_t n = utf8_length(text);
        if (n == 0) {
            // Only one byte is dropped before decoding resumes, so a valid character after a bad
            // byte is kept. A text ending in the cut-off sequence E2 82 gets two replacements.
            out += "\\ufffd";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    out += '"';
    return out;
}

std::string number(std::uint64_t n) {
    return std::to_string(n);
}

std::string number(std::int64_t n) {
    return std::to_string(n);
}

std::string number(double x) {
    // JSON has no spelling for NaN or the infinities.
    if (!std::isfinite(x)) {
        return "null";
    }
    // fmt's shortest form that reads back as the same double; JSON wants no "inf", no leading
    // "+" and a digit before the point, all of which it gives.
    return fmt::format("{}", x);
}

Object& Object::member(std::string_view name, std::string_view json) {
    // A body longer than its opening brace already holds a member. Names are not checked for
    // duplicates.
    if (body_.size() > 1) {
        body_ += ',';
    }
    body_ += string(name);
    body_ += ':';
    body_ += json;
    return *this;
}

Object& Object::text(std::string_view name, std::string_view value) {
    return member(name, string(value));
}

Object& Object::number(std::string_view name, std::uint64_t value) {
    // Qualified, because inside Object a plain `number` would find the member functions.
    return member(name, json::number(value));
}

Object& Object::number(std::string_view name, double value) {
    return member(name, json::number(value));
}

Object& Object::boolean(std::string_view name, bool value) {
    return member(name, value ? "true" : "false");
}

Object& Object::null(std::string_view name) {
    return member(name, "null");
}

Object& Object::raw(std::string_view name, std::string_view json) {
    return member(name, json);
}

Array& Array::raw(std::string_view json) {
    if (body_.size() > 1) {
        body_ += ',';
    }
    body_ += json;
    return *this;
}

}  // namespace kelstats::core::json
