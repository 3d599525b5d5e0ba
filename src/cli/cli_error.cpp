/*
 * Builds an error as a list of messages with at most one root cause, and renders it as text.
 * Wrapping a CliError puts the new message in front and takes over the inner root, so the chain
 * stays flat however deep the calls go. Each constructor stores a message first, which message()
 * and causes() rely on.
 */
#include "cli/cli_error.hpp"

#include <fmt/format.h>

namespace kelstats::cli {

namespace {

// Lines after the first of a multi-line cause line up with its first line.
std::string indent_continuation(const std::string& text, std::size_t width) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') {
            out.append(width, ' ');
        }
    }
    return out;
}

}  // namespace

CliError::CliError(std::string message) : messages_{std::move(message)} {}

CliError::CliError(std::string message, core::Error cause)
    : messages_{std::move(message)}, root_(std::move(cause)) {}

CliError::CliError(std::string message, std::error_code cause)
    : messages_{std::move(message)}, root_(cause) {}

// The plain_ flag of the wrapped error is not taken over, so the result reports in the "Error: "
// form.
CliError::CliError(std::string message, CliError cause)
    : messages_{std::move(message)}, root_(std::move(cause.root_)) {
    messages_.insert(messages_.end(), std::make_move_iterator(cause.messages_.begin()),
                     std::make_move_iterator(cause.messages_.end()));
}

CliError CliError::plain(std::string text) {
    CliError error(std::move(text));
    error.plain_ = true;
    return error;
}

std::vector<std::string> CliError::causes() const {
    // The first message is left out because report() prints it as the headline.
    std::vector<std::string> out(messages_.begin() + 1, messages_.end());
    if (const auto* error = std::get_if<core::Error>(&root_)) {
        out.push_back(error->display());
        if (const std::error_code* os = error->cause()) {
            out.push_back(core::describe(*os));
        }
    } else if (const auto* os = std::get_if<std::error_code>(&root_)) {
        out.push_back(core::describe(*os));
    }
    return out;
}

std::string CliError::report() const {
    if (plain_) {
        return message() + "\n";
    }
    // Seven is the width of "Error: ".
    std::string out = "Error: " + indent_continuation(message(), 7) + "\n";
    const std::vector<std::string> chain = causes();
    if (chain.empty()) {
        return out;
    }
    out += "\nCaused by:\n";
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (chain.size() == 1) {
            out += "    " + indent_continuation(chain[i], 4) + "\n";
        } else {
            // Five columns for the number plus ": " make seven, the indent of further lines;
            // numbering starts at 0.
            out += fmt::format("{:>5}: {}\n", i, indent_continuation(chain[i], 7));
        }
    }
    return out;
}

}  // namespace kelstats::cli
