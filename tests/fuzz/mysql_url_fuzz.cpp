// The MySQL connection address taken apart. Input, one field per line: user, password, host,
// port, database, then option names and values by turns. The address is built from them as
// connection_url writes it (the password, the database and the option values percent-encoded),
// and what the parser makes of it must be what went in: the password and the names exactly,
// each option's value exactly, and a failure never shows the password.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/address/mysql_url.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace kelstats;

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

// Written here, not with the tool's own encoder, so that a fault there cannot hide itself.
std::string encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '.' || b == '_' || b == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// Only what a user or host name of the address may hold as it is.
std::string plain(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (std::string_view(":@/?&=%[],").find(c) == std::string_view::npos &&
            static_cast<unsigned char>(c) >= 0x20) {
            out += c;
        }
    }
    return out;
}

const std::string* option_value(const db::MysqlTls& tls, std::string_view name) {
    if (name == "ssl-ca")
        return &tls.ca;
    if (name == "ssl-capath")
        return &tls.capath;
    if (name == "ssl-cert")
        return &tls.cert;
    if (name == "ssl-key")
        return &tls.key;
    if (name == "ssl-crl")
        return &tls.crl;
    if (name == "ssl-crlpath")
        return &tls.crlpath;
    if (name == "ssl-cipher")
        return &tls.cipher;
    if (name == "tls-version")
        return &tls.version;
    return nullptr;
}

}  // namespace

// The address of the fields, with `password` in place of the one they name.
std::string address(const std::vector<std::string_view>& f, std::string_view password,
                    std::vector<std::pair<std::string, std::string_view>>* options = nullptr) {
    std::string url =
        "mysql://" + plain(f[0]) + ":" + encode(password) + "@" + (f.size() > 2 ? plain(f[2]) : "");
    if (f.size() > 3 && !plain(f[3]).empty()) {
        url += ":" + plain(f[3]);
    }
    url += "/" + encode(f.size() > 4 ? f[4] : "");
    for (std::size_t i = 5; i + 1 < f.size(); i += 2) {
        url += (i == 5 ? "?" : "&") + plain(f[i]) + "=" + encode(f[i + 1]);
        if (options != nullptr) {
            options->emplace_back(plain(f[i]), f[i + 1]);
        }
    }
    return url;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> f =
        split_fields(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string user = plain(f[0]);
    const std::string_view password = f.size() > 1 ? f[1] : "";
    const std::string_view database = f.size() > 4 ? f[4] : "";
    std::vector<std::pair<std::string, std::string_view>> options;
    const auto parsed = db::parse_mysql_url(address(f, password, &options));
    if (!parsed) {
        // The same address with another password fails the same way: the failure never
        // shows the password, whatever the other fields hold.
        const auto other = db::parse_mysql_url(address(f, std::string(password.size(), 'Z')));
        fuzz::check(!other && other.error() == parsed.error(),
                    "a failure never shows the password");
        return 0;
    }
    fuzz::check(parsed->user == user, "the user is the one written");
    fuzz::check(parsed->password == password, "the password reads back whole");
    fuzz::check(parsed->database == database, "the database name reads back whole");
    for (const auto& [name, value] : options) {
        if (const std::string* got = option_value(parsed->tls, name)) {
            fuzz::check(*got == value, "an option's value reads back whole");
        }
    }
    return 0;
}
