/*
 * Replaces database passwords in a copy of a text with "***", in two ways. mask_credentials knows
 * no password and finds them by their place in a URL; hide_password is given the URL and removes
 * its password wherever the text repeats it, as written or percent-decoded.
 */
#include <algorithm>
#include <charconv>
#include <vector>

#include "db/credentials.hpp"

namespace kelstats::db {

std::string mask_credentials(std::string_view text) {
    std::string out(text);
    for (std::string_view scheme : {"mysql://", "postgres://", "postgresql://"}) {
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
    return out;
}

namespace {

void replace_all(std::string& text, std::string_view secret) {
    constexpr std::string_view mask = "***";
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + mask.size())) {
        text.replace(at, secret.size(), mask);
    }
}

}  // namespace

std::string hide_password(std::string_view text, std::string_view url) {
    std::string out(text);
    const std::size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    // The last "@" ends the credentials, since a password may hold one unescaped.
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
        // For the last piece `end` is npos, and substr cuts the oversized length at the end of the
        // password. "p@q" gives "p" and "q", and the whole is added after the loop.
        secrets.emplace_back(password.substr(start, end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    secrets.emplace_back(password);
    // Counted before the loop, which appends to the same vector and would otherwise never reach
    // its end.
    const std::size_t written = secrets.size();
    for (std::size_t i = 0; i < written; ++i) {
        secrets.push_back(percent_decode(secrets[i]));
    }
    // The longest first, so that a piece never leaves the rest of a longer secret behind.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        // An empty piece, as from "p@", would match at every position, and replace_all would
        // lengthen the text as fast as it moves on, without end.
        if (!secret.empty()) {
            replace_all(out, secret);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // Both hex digits must be there and be read: "%40" becomes "@", while "%4" at the end and
        // "%4g" are copied as they stand.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr ==
                text.data() + i + 3) {
            out.push_back(static_cast<char>(value));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace kelstats::db
