/*
 * Gives writers the steps for replacing a file at once, meant to run in this order: create a
 * temporary file beside the target, write and fsync it, rename it over the target, then fsync the
 * directory. A TempFile owns its descriptor and its path, and a non-empty path means the
 * destructor still has a file to unlink. Leftovers of killed runs are recognised by the name
 * pattern that creation uses.
 */
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/error.hpp"

namespace kelstats::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRandomPart = "XXXXXX";

std::string temporary_prefix(const fs::path& target) {
    return fmt::format(".{}.tmp", target.filename().string());
}

// Whether `name` is a temporary-file name that TempFile::create makes for `target`.
bool is_temporary_of(std::string_view name, const fs::path& target) {
    const std::string prefix = temporary_prefix(target);
    // For the target "app.conf" the prefix ".app.conf.tmp" has 13 characters, so a name must have
    // 19 and end in six letters or digits, as ".app.conf.tmpA1b2C3" does.
    if (name.size() != prefix.size() + kRandomPart.size() || !name.starts_with(prefix)) {
        return false;
    }
    for (char c : name.substr(prefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

fs::path directory_of(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

tl::expected<TempFile, std::error_code> TempFile::create(const fs::path& target) {
    std::string name =
        (directory_of(target) / (temporary_prefix(target) + std::string(kRandomPart))).string();
    // mkostemp demands six X at the end and overwrites them in `name`, which afterwards holds the
    // real path.
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        return tl::unexpected(last_os_error());
    }
    return TempFile(std::move(fd), std::move(name));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)) {
    // A moved-from string need not be empty, so it is cleared by hand; otherwise the old object's
    // destructor could unlink the file the new one owns.
    other.path_.clear();
}

TempFile::~TempFile() {
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
}

tl::expected<void, std::error_code> TempFile::write_durably(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd_.get(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return tl::unexpected(last_os_error());
        }
        // write may take only part of the text; the rest goes round again.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd_.get()) != 0) {
        return tl::unexpected(last_os_error());
    }
    return {};
}

tl::expected<void, std::error_code> TempFile::rename_over(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        return tl::unexpected(last_os_error());
    }
    // Without a path the destructor has nothing to unlink. After a failed rename the path stays,
    // and the temporary file is removed with the object.
    path_.clear();
    return {};
}

void remove_leftover_temporaries(const fs::path& target) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(directory_of(target), ignored)) {
        // is_regular_file follows links, so a link to a regular file has to be ruled out
        // separately. A removal that fails is passed over, and the loop goes on to the next entry.
        if (is_temporary_of(entry.path().filename().string(), target) &&
            entry.is_regular_file(ignored) && !entry.is_symlink(ignored)) {
            fs::remove(entry.path(), ignored);
        }
    }
}

tl::expected<void, std::error_code> flush_directory(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) {
        return tl::unexpected(last_os_error());
    }
    return {};
}

}  // namespace kelstats::core
