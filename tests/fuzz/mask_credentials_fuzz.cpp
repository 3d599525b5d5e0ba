// Password masking in connection error texts. Input, one field per line: a first line
// starting with "r" takes the rest as raw text; otherwise the fields come in groups of five
// (text before the address, scheme choice, user, password, host) and what is left over
// ends the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/address/credentials.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace kelstats;

constexpr std::string_view kSchemes[] = {"mysql://", "postgres://", "postgresql://"};

std::vector<std::string_view> split_fields(std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t lf = s.find('\n');
        out.push_back(s.substr(0, lf));
        if (lf == std::string_view::npos) {
            return out;
        }
        s.remove_prefix(lf + 1);
    }
}

std::string without(std::string_view s, std::string_view drop) {
    std::string out;
    for (char c : s) {
        if (drop.find(c) == std::string_view::npos) {
            out += c;
        }
    }
    return out;
}

// Every address left in a masked text shows "***" as its password, if it has one.
void check_all_masked(const std::string& out) {
    for (std::string_view scheme : kSchemes) {
        for (std::size_t found = out.find(scheme); found != std::string::npos;
             found = out.find(scheme, found + 1)) {
            const std::size_t start = found + scheme.size();
            const std::size_t at = out.find('@', start);
            const std::size_t colon = out.find(':', start);
            if (at != std::string::npos && colon < at) {
                fuzz::check(std::string_view(out).substr(colon + 1, at - colon - 1) == "***",
                            "every password left in the text is ***");
            }
        }
    }
}

void raw(std::string_view text) {
    const std::string out = db::mask_credentials(text);
    check_all_masked(out);
    fuzz::check(db::mask_credentials(out) == out, "masking a masked text changes nothing");
}

void addresses(const std::vector<std::string_view>& f) {
    // An address in the text between two built ones would claim the next one's at sign and
    // mask everything up to it, as intended; the expectation built here would not hold, so
    // such inputs are skipped. Passwords may hold addresses: their whole span goes anyway.
    std::string text;
    std::string expected;
    std::string between;
    const auto flush_between = [&]() {
        if (between.find("://") != std::string::npos) {
            return false;
        }
        text += between;
        expected += between;
        between.clear();
        return true;
    };
    std::size_t i = 1;
    for (; i + 5 <= f.size(); i += 5) {
        between += f[i];
        if (!flush_between()) {
            return;
        }
        const std::string_view scheme =
            kSchemes[f[i + 1].empty() ? 0 : static_cast<unsigned char>(f[i + 1][0]) % 3];
        const std::string user = without(f[i + 2], ":@/");
        const std::string password = without(f[i + 3], "@");
        const std::string prefix = std::string(scheme) + user + ":";
        text += prefix + password + "@";
        expected += prefix + "***@";
        between = std::string(f[i + 4]);
    }
    for (; i < f.size(); ++i) {
        between += f[i];
        if (i + 1 < f.size()) {
            between += '\n';
        }
    }
    if (!flush_between()) {
        return;
    }
    const std::string out = db::mask_credentials(text);
    fuzz::check(out == expected, "only the passwords are replaced, each by ***");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.starts_with('r')) {
        const std::size_t lf = input.find('\n');
        raw(lf == std::string_view::npos ? std::string_view{} : input.substr(lf + 1));
        return 0;
    }
    addresses(split_fields(input));
    return 0;
}
