// Text the tool prints. Written by length, never as a C string: a configuration value may
// hold a NUL byte, and a report that stopped there would lose the rest of the value and its
// line feed.
#pragma once

#include <cstdio>
#include <string_view>

namespace kelstats::cli {

inline void write_text(std::FILE* out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace kelstats::cli
