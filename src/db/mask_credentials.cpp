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

}  // namespace kelstats::db
