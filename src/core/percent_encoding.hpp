// Percent-encoding of the parts of a connection address.
#pragma once

#include <string>
#include <string_view>

namespace kelstats::core {

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// "%41" and the like decoded; a "%" not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view text);

}  // namespace kelstats::core
