#include "cli/rewrite_server_id_text.hpp"

#include <vector>

#include "core/text.hpp"

namespace kelstats::cli {

namespace {

bool is_server_id_line(std::string_view line) {
    const std::string_view trimmed = core::trim(line);
    const std::size_t eq = trimmed.find('=');
    return eq != std::string_view::npos && core::trim(trimmed.substr(0, eq)) == "server_id";
}

}  // namespace

std::string rewrite_server_id_text(std::string_view text, std::string_view new_id) {
    const bool ended_with_line_feed = !text.empty() && text.back() == '\n';
    const std::vector<std::string_view> lines = core::split_lines(text);

    const std::string replacement = "server_id=" + std::string(new_id);
    std::string out;
    bool replaced = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        if (is_server_id_line(lines[i])) {
            out += replacement;
            replaced = true;
        } else {
            out += lines[i];
        }
    }
    // Every line keeps its terminator, the last one too when it had one; a blank last line
    // is a line like any other and must not be swallowed by what follows it.
    if (replaced) {
        if (ended_with_line_feed && !lines.empty()) {
            out += '\n';
        }
        return out;
    }
    if (!lines.empty()) {
        out += '\n';
    }
    out += replacement;
    out += '\n';
    return out;
}

}  // namespace kelstats::cli
