#include "core/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"

namespace kelstats::core {

tl::expected<std::string, std::error_code> read_all(int fd) {
    std::string out;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return tl::unexpected(last_os_error());
        }
        if (n == 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return tl::unexpected(last_os_error());
    }
    return read_all(fd.get());
}

tl::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (bytes && !is_valid_utf8(*bytes)) {
        return tl::unexpected(make_error_code(IoErrc::InvalidUtf8));
    }
    return bytes;
}

}  // namespace kelstats::core
