// Replacing a file by an atomic rename: the new content is written to a temporary file beside
// the target and flushed to disk before it takes the target's name, so that a reader (or a
// crash) finds either the old file or the complete new one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "core/fd.hpp"

namespace kelstats::core {

// The directory a file lives in: its parent, or "." for a bare name.
std::filesystem::path directory_of(const std::filesystem::path& target);

// A new file in `directory_of(target)` named ".<target name>.tmpXXXXXX", created exclusively
// (never an existing name, never through a link) and removed again when the object goes
// unless it was renamed into place.
class TempFile {
  public:
    [[nodiscard]] static tl::expected<TempFile, std::error_code> create(
        const std::filesystem::path& target);

    TempFile(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

    // Writes everything and flushes it to disk: renamed over the target before its data is
    // on disk, a power loss could leave an empty file in its place.
    [[nodiscard]] tl::expected<void, std::error_code> write_durably(std::string_view text);

    // Takes the target's name in one step; the old file stays in place until then.
    [[nodiscard]] tl::expected<void, std::error_code> rename_over(
        const std::filesystem::path& target);

  private:
    TempFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    Fd fd_;
    std::string path_;  // empty once renamed
};

// Removes the temporary files for `target` that runs killed before their rename left behind.
// Only safe while holding whatever lock the writers of `target` take: a temporary file of a
// live writer looks the same.
void remove_leftover_temporaries(const std::filesystem::path& target);

// Flushes a directory's entries to disk; after a rename, the new name must reach the disk
// too.
[[nodiscard]] tl::expected<void, std::error_code> flush_directory(const std::filesystem::path& dir);

}  // namespace kelstats::core
