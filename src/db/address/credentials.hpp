// Keeping passwords out of what operators and logs see.
#pragma once

#include <string>
#include <string_view>

namespace kelstats::db {

// Replaces the password of every "mysql://", "postgres://" and "postgresql://" address in
// `text` with "***": the text between the first ":" after the scheme and the first "@" after
// it. Addresses without a password are left as they are.
std::string mask_credentials(std::string_view text);

// Replaces the password of the connection address `url` with "***" wherever it shows in
// `text`, as written and percent-decoded. Client libraries quote parts of an address they
// cannot read without the address itself (libpq takes "user@host:pw@h" apart at the first
// "@" and reports "pw@h" as a bad port), so masking addresses alone would miss them. The
// password is what follows the first ":" before the address's last "@"; the pieces of it
// between "@" signs are hidden too, since a library may split it there.
std::string hide_password(std::string_view text, std::string_view url);

}  // namespace kelstats::db
