// A benchmark argument that lists several values ("sqlite,mysql" or "1000000 5000000"), as the
// Makefile's variables pass them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelstats::bench {

inline std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : text) {
        if (c == ',' || c == ' ') {
            if (!part.empty()) {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) {
        parts.push_back(part);
    }
    return parts;
}

}  // namespace kelstats::bench
