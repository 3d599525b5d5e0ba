// The user-ID map check on arbitrary text, against a plain reading of the map format.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cli/privilege.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace kelstats;

// Exactly one non-blank line, and its fields are "0", "0" and "4294967295".
bool identity_map(std::string_view text) {
    std::vector<std::string_view> mapping;
    int non_blank = 0;
    for (std::string_view line : fuzz::lines(text)) {
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        const std::vector<std::string_view> f = fuzz::fields(line);
        if (!f.empty()) {
            ++non_blank;
            mapping = f;
        }
    }
    return non_blank == 1 && mapping == std::vector<std::string_view>{"0", "0", "4294967295"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz::check(cli::uid_map_text_is_identity(text) == identity_map(text),
                "the map is the identity exactly when its one line is 0 0 4294967295");
    return 0;
}
