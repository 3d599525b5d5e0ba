/*
 * Creates the socket file through bind alone, reporting each failed step as a fatal test failure.
 */
#include "support/socket_file.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "core/fd.hpp"

namespace kelstats::test {

void make_socket(const std::filesystem::path& path) {
    const core::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less leaves room for strcpy's closing NUL: a 108-byte sun_path takes 107
    // characters.
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

}  // namespace kelstats::test
