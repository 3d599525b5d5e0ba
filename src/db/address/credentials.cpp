#include "db/address/credentials.hpp"

#include <algorithm>
#include <vector>

#include "core/percent_encoding.hpp"
#include "db/address/connection_url.hpp"

namespace kelstats::db {

namespace {

// The password of every `scheme` address in `out`: between the first ":" after the scheme
// and the first "@" after it.
void mask_scheme(std::string& out, std::string_view scheme) {
    std::size_t search = 0;
    while (true) {
        const std::size_t found = out.find(scheme, search);
        if (found == std::string::npos) {
            break;
        }
        const std::size_t start = found + scheme.size();
        const std::size_t at = out.find('@', start);
        if (at == std::string::npos) {
            break;
        }
        const std::size_t colon = out.find(':', start);
        if (colon == std::string::npos || colon > at) {
            search = start;
            continue;
        }
        out.replace(colon + 1, at - colon - 1, "***");
        search = colon + 1 + 3;
    }
}

void replace_all(std::string& text, std::string_view secret) {
    constexpr std::string_view mask = "***";
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + mask.size())) {
        text.replace(at, secret.size(), mask);
    }
}

}  // namespace

std::string mask_credentials(std::string_view text) {
    std::string out(text);
    // Every back end's addresses, so that a new one is masked as soon as it has a scheme.
    for (const core::DbKind kind : core::ALL_DB_KINDS) {
        for (std::string_view scheme : db::url_schemes(kind)) {
            mask_scheme(out, scheme);
        }
    }
    return out;
}

std::string hide_password(std::string_view text, std::string_view url) {
    std::string out(text);
    const std::size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    const std::size_t at = rest.rfind('@');
    if (at == std::string_view::npos) {
        return out;
    }
    rest = rest.substr(0, at);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
        return out;
    }
    const std::string_view password = rest.substr(colon + 1);

    std::vector<std::string> secrets;
    for (std::size_t start = 0;;) {
        const std::size_t end = password.find('@', start);
        secrets.emplace_back(password.substr(start, end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    secrets.emplace_back(password);
    const std::size_t written = secrets.size();
    for (std::size_t i = 0; i < written; ++i) {
        secrets.push_back(core::percent_decode(secrets[i]));
    }
    // The longest first, so that a piece never leaves the rest of a longer secret behind.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        if (!secret.empty()) {
            replace_all(out, secret);
        }
    }
    return out;
}

}  // namespace kelstats::db
