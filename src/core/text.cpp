#include "core/text.hpp"

#include <fmt/format.h>

namespace kelstats::core {

namespace {

struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;  // bytes consumed: the character, or the invalid part
    bool valid = false;
    bool incomplete = false;  // input ended inside an otherwise valid sequence
};

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) {
    return b >= lo && b <= hi;
}

// Decodes one character at `i`. An invalid sequence reports its maximal valid prefix as
// its length (at least one byte), which is what lossy decoders replace with one U+FFFD.
Decoded decode(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        return {b0, 1, true, false};
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t cp = 0;
    if (in_range(b0, 0xC2, 0xDF)) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 == 0xE0) {
        need = 2, lo = 0xA0, cp = 0;
    } else if (in_range(b0, 0xE1, 0xEC) || in_range(b0, 0xEE, 0xEF)) {
        need = 2, cp = b0 & 0x0F;
    } else if (b0 == 0xED) {
        need = 2, hi = 0x9F, cp = 0x0D;
    } else if (b0 == 0xF0) {
        need = 3, lo = 0x90, cp = 0;
    } else if (in_range(b0, 0xF1, 0xF3)) {
        need = 3, cp = b0 & 0x07;
    } else if (b0 == 0xF4) {
        need = 3, hi = 0x8F, cp = 4;
    } else {
        return {0, 1, false, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            return {0, k, false, true};
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? in_range(b, lo, hi) : in_range(b, 0x80, 0xBF);
        if (!ok) {
            return {0, k, false, false};
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true, false};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode(text, i);
        if (!d.valid || !is_white_space(d.code_point)) {
            break;
        }
        i += d.length;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode(text, i);
        i += d.length;
        if (!d.valid || !is_white_space(d.code_point)) {
            end = i;
        }
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    bool in_piece = false;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode(text, i);
        const bool space = d.valid && is_white_space(d.code_point);
        if (space && in_piece) {
            pieces.push_back(text.substr(start, i - start));
            in_piece = false;
        } else if (!space && !in_piece) {
            start = i;
            in_piece = true;
        }
        i += d.length;
    }
    if (in_piece) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, lf);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text.remove_prefix(lf + 1);
    }
    return lines;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode(bytes, i);
        if (!d.valid) {
            if (d.incomplete) {
                return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            }
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", d.length, i);
        }
        i += d.length;
    }
    return std::nullopt;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode(bytes, i);
        if (d.valid) {
            out.append(bytes.substr(i, d.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += d.length;
    }
    return out;
}

std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
        i += decode(text, i).length;
    }
    return text.substr(0, i);
}

std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t next = i + decode(text, i).length;
        if (next > max_bytes) {
            break;
        }
        i = next;
    }
    return text.substr(0, i);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        x = x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x;
        y = y >= 'A' && y <= 'Z' ? static_cast<char>(y - 'A' + 'a') : y;
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool upper_case_equals(std::string_view text, std::string_view word) {
    std::string upper;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode(text, i);
        i += d.length;
        if (!d.valid) {
            return false;
        }
        const char32_t c = d.code_point;
        if (c < 0x80) {
            upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
            continue;
        }
        // The only non-ASCII characters whose full upper case is plain ASCII.
        switch (c) {
            case 0x00DF:
                upper += "SS";
                break;
            case 0x0131:
                upper += "I";
                break;
            case 0x017F:
                upper += "S";
                break;
            case 0xFB00:
                upper += "FF";
                break;
            case 0xFB01:
                upper += "FI";
                break;
            case 0xFB02:
                upper += "FL";
                break;
            case 0xFB03:
                upper += "FFI";
                break;
            case 0xFB04:
                upper += "FFL";
                break;
            case 0xFB05:
            case 0xFB06:
                upper += "ST";
                break;
            default:
                return false;
        }
    }
    return upper == word;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode(text, i);
        const std::string_view raw = text.substr(i, d.length);
        i += d.length;
        if (!d.valid) {
            for (char b : raw) {
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(b));
            }
            continue;
        }
        switch (d.code_point) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point < 0xA0)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.code_point));
                } else {
                    out += raw;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace kelstats::core
