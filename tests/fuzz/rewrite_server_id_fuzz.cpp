// The server_id rewrite of the configuration text. Input: the new identifier, a line feed,
// then the file text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/rewrite_server_id_text.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace kelstats;

bool is_server_id_line(std::string_view line) {
    line = fuzz::trim(line);
    const std::size_t eq = line.find('=');
    return eq != std::string_view::npos && fuzz::trim(line.substr(0, eq)) == "server_id";
}

// The lines of a file as the rewrite sees them: a carriage return before a line feed belongs
// to the line ending.
std::vector<std::string_view> file_lines(std::string_view text) {
    std::vector<std::string_view> out = fuzz::lines(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool ends_in_line_feed = i + 1 < out.size() || text.ends_with('\n');
        if (ends_in_line_feed && out[i].ends_with('\r')) {
            out[i].remove_suffix(1);
        }
    }
    return out;
}

// Checks one rewrite; true when a kept line's own text ends in a carriage return, which a
// second reading cannot tell from a CRLF line ending.
bool check_rewrite(std::string_view text, std::string_view id, const std::string& out) {
    const std::string replacement = "server_id=" + std::string(id);
    const std::vector<std::string_view> in = file_lines(text);
    // The output is split exactly at its line feeds, so that a carriage return left from a
    // CRLF ending would show as a changed line.
    const std::vector<std::string_view> got = fuzz::lines(out);
    bool any_server_id = false;
    for (std::string_view line : in) {
        any_server_id = any_server_id || is_server_id_line(line);
    }

    fuzz::check(got.size() == in.size() + (any_server_id ? 0 : 1),
                "one line out per line in, plus the appended server_id line");
    bool kept_line_ends_in_cr = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (is_server_id_line(in[i])) {
            fuzz::check(got[i] == replacement, "every server_id line becomes server_id=<id>");
        } else {
            fuzz::check(got[i] == in[i], "every other line is kept byte for byte and in order");
            kept_line_ends_in_cr = kept_line_ends_in_cr || in[i].ends_with('\r');
        }
    }
    if (!any_server_id) {
        fuzz::check(got.back() == replacement, "a missing server_id line is appended");
    }
    const bool ends_in_line_feed = text.ends_with('\n') || !any_server_id;
    fuzz::check(out.ends_with('\n') == ends_in_line_feed,
                "a final line feed is kept, and an appended line ends with one");
    return kept_line_ends_in_cr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lf = input.find('\n');
    if (lf == std::string_view::npos) {
        return 0;
    }
    const std::string_view id = input.substr(0, lf);
    const std::string_view text = input.substr(lf + 1);

    const std::string once = cli::rewrite_server_id_text(text, id);
    const bool cr_in_kept_line = check_rewrite(text, id, once);
    const std::string twice = cli::rewrite_server_id_text(once, id);
    check_rewrite(once, id, twice);
    if (!cr_in_kept_line) {
        fuzz::check(twice == once, "a second rewrite changes nothing");
    }
    return 0;
}
