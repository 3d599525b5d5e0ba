#include "db/address/trusted_socket.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/text.hpp"
#include "db/address/connection_url.hpp"

namespace kelstats::db {

using core::Config;
using core::DbKind;
using core::eq_ignore_ascii_case;

namespace {

std::optional<uid_t> system_uid(const char* name) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

std::vector<uid_t> trusted_owners() {
    std::vector<uid_t> owners;
    for (const char* name : {"mysql", "mariadb"}) {
        if (auto uid = system_uid(name);
            uid && std::find(owners.begin(), owners.end(), *uid) == owners.end()) {
            owners.push_back(*uid);
        }
    }
    return owners;
}

bool trusted_owner(uid_t uid, const std::vector<uid_t>& owners) {
    return uid == 0 || std::find(owners.begin(), owners.end(), uid) != owners.end();
}

bool socket_is_trusted(const std::filesystem::path& candidate) {
    const std::vector<uid_t> owners = trusted_owners();
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        !trusted_owner(st.st_uid, owners)) {
        return false;
    }
    struct stat dir {};
    if (::stat(candidate.parent_path().c_str(), &dir) != 0 || !trusted_owner(dir.st_uid, owners)) {
        return false;
    }
    return (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::string> trusted_mysql_socket(const Config& config,
                                                std::span<const std::string_view> candidates) {
    if (config.db_type != DbKind::Mysql) {
        return std::nullopt;
    }
    const ConnectString cs = parse_connect_string(config.connect_string);
    if (!cs.names_address || !eq_ignore_ascii_case(cs.host, "localhost")) {
        return std::nullopt;
    }
    for (std::string_view candidate : candidates) {
        if (socket_is_trusted(std::filesystem::path(candidate))) {
            return std::string(candidate);
        }
    }
    return std::nullopt;
}

}  // namespace kelstats::db
