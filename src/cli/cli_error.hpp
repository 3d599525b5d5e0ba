// The front end's error value: the step that failed, and what made it fail. The chain is
// printed once, when the process exits.
#pragma once

#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace kelstats::cli {

class CliError {
  public:
    explicit CliError(std::string message);
    CliError(std::string message, core::Error cause);
    CliError(std::string message, std::error_code cause);
    CliError(std::string message, CliError cause);

    // An error reported as `text` and a line feed, without the "Error: " form: for the few
    // failures whose report the operator has always seen in words of their own.
    static CliError plain(std::string text);

    const std::string& message() const { return messages_.front(); }

    // The texts of the causes, outermost first: the inner messages, then the library error,
    // then the operating-system error behind an I/O failure.
    std::vector<std::string> causes() const;

    // "Error: ..." with a "Caused by:" section, ending in a line feed; numbered when there
    // are two causes or more. A plain error reports its text alone.
    std::string report() const;

  private:
    std::vector<std::string> messages_;  // outermost first
    std::variant<std::monostate, core::Error, std::error_code> root_;
    bool plain_ = false;
};

}  // namespace kelstats::cli
