// What the fuzz targets share: stopping on a broken property, and small text helpers written
// apart from src/core/text so that a fault there cannot hide itself in the expectations.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kelstats::fuzz {

// Names the broken property on standard error and stops; libFuzzer then keeps the input.
inline void check(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property violated: %s\n", property);
        __builtin_trap();
    }
}

// The byte length of the white-space character starting at `i`, or 0. The encodings of the
// Unicode White_Space characters, matched as bytes: none of them starts with a continuation
// byte, so a match is always a whole character of the text.
inline std::size_t white_space_at(std::string_view s, std::size_t i) {
    static constexpr std::string_view kSpaces[] = {
        "\t",           "\n",           "\v",
        "\f",           "\r",           " ",
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
        "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    if (i >= s.size()) {
        return 0;
    }
    const auto first = static_cast<unsigned char>(s[i]);
    if (first != ' ' && (first < '\t' || first > '\r') && (first < 0xC2 || first > 0xE3)) {
        return 0;  // the common case, kept cheap: most bytes are not white space
    }
    const std::string_view rest = s.substr(i);
    // U+2000..U+200A: E2 80 80..8A.
    if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' &&
        static_cast<unsigned char>(rest[2]) >= 0x80 &&
        static_cast<unsigned char>(rest[2]) <= 0x8A) {
        return 3;
    }
    for (std::string_view space : kSpaces) {
        if (rest.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

inline std::string_view trim_start(std::string_view s) {
    std::size_t n = 0;
    while (std::size_t len = white_space_at(s, n)) {
        n += len;
    }
    return s.substr(n);
}

// Scans from the front, because only a scan from a character boundary can tell where the
// characters are.
inline std::string_view trim_end(std::string_view s) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (std::size_t len = white_space_at(s, i)) {
            i += len;
        } else {
            end = ++i;
        }
    }
    return s.substr(0, end);
}

inline std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

inline std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    bool in_field = false;
    for (std::size_t i = 0; i < s.size();) {
        if (std::size_t len = white_space_at(s, i)) {
            if (in_field) {
                out.push_back(s.substr(start, i - start));
                in_field = false;
            }
            i += len;
        } else {
            if (!in_field) {
                start = i;
                in_field = true;
            }
            ++i;
        }
    }
    if (in_field) {
        out.push_back(s.substr(start));
    }
    return out;
}

// The pieces between line feeds; a text ending in a line feed has no empty last piece.
inline std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const std::size_t lf = s.find('\n');
        out.push_back(s.substr(0, lf));
        s = lf == std::string_view::npos ? std::string_view{} : s.substr(lf + 1);
    }
    return out;
}

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + len > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace kelstats::fuzz
