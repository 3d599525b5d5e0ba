// The quoted excerpt of a failing helper's error output, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "plugins/panq/helper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelstats;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string excerpt = plugins::panq::failure_excerpt(input);

    fuzz::check(fuzz::valid_utf8(excerpt), "the excerpt is valid UTF-8");
    fuzz::check(excerpt.size() <= plugins::panq::FAILURE_TEXT_LIMIT,
                "the excerpt is at most 500 bytes");
    // Valid input decodes to itself, so there the whole expectation is independent.
    const std::string decoded =
        fuzz::valid_utf8(input) ? std::string(input) : core::to_utf8_lossy(input);
    const std::string_view full = fuzz::trim(decoded);
    fuzz::check(full.starts_with(excerpt), "the excerpt is a prefix of the trimmed text");
    // A cut at a character boundary loses less than one character (at most 3 bytes).
    fuzz::check(full.size() <= plugins::panq::FAILURE_TEXT_LIMIT
                    ? excerpt.size() == full.size()
                    : excerpt.size() + 3 >= plugins::panq::FAILURE_TEXT_LIMIT,
                "the excerpt is cut only to stay within 500 bytes");
    return 0;
}
