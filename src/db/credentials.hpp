// Keeping passwords out of what operators and logs see.
#pragma once

#include <string>
#include <string_view>

namespace kelstats::db {

// Replaces the password of every "mysql://", "postgres://" and "postgresql://" address in
// `text` with "***": the text between the first ":" after the scheme and the first "@" after
// it. Addresses without a password are left as they are.
std::string mask_credentials(std::string_view text);

}  // namespace kelstats::db
