// The MySQL connection address taken apart for the client library, which wants its pieces
// one by one rather than as an address.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kelstats::db {

// How a connection over TCP uses TLS, as MySQL's own clients name the choices.
enum class SslMode {
    Disabled,        // never
    Preferred,       // whenever the server offers it, unchecked (the default)
    Required,        // always; a server that offers none is refused
    VerifyCa,        // always, the server's certificate signed by `ca` or one in `capath`
    VerifyIdentity,  // as VerifyCa, and the certificate names the host connected to
};

// The TLS options of an address's query ("?ssl-mode=VERIFY_CA&ssl-ca=/etc/mysql/ca.pem"); the
// paths name files on this host.
struct MysqlTls {
    SslMode mode = SslMode::Preferred;
    std::string ca;      // ssl-ca: the certificate authorities' certificates
    std::string capath;  // ssl-capath: a directory of them
    std::string cert;    // ssl-cert, ssl-key: this client's certificate and its key
    std::string key;
    std::string crl;  // ssl-crl, ssl-crlpath: revoked certificates
    std::string crlpath;
    std::string cipher;   // ssl-cipher: the ciphers allowed
    std::string version;  // tls-version: the protocol versions allowed ("TLSv1.2,TLSv1.3")
};

// What a "mysql://user:password@host:port/database?option=value&..." address says; the
// password, the names and the option values are percent-decoded.
struct MysqlOptions {
    std::string user;
    std::string password;
    std::string host;
    unsigned port = 3306;
    std::string database;
    std::string socket;  // when set, connect through this local socket instead of TCP
    MysqlTls tls;
};

// An option the address names that the tool does not know, or a value it cannot use, is an
// error naming it.
[[nodiscard]] tl::expected<MysqlOptions, std::string> parse_mysql_url(std::string_view url);

// "DISABLED", "PREFERRED", ... as the option's value is written.
std::string_view ssl_mode_name(SslMode mode);

}  // namespace kelstats::db
