// The configuration an upgrade of an existing database reads a second time, for the server
// identifier its revisions need: read once a run, by whichever needs it first of the look
// before the schema lock and the upgrade after it, so that its warnings are said once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <tl/expected.hpp>

#include "core/config.hpp"
#include "core/config_load.hpp"
#include "core/error.hpp"
#include "core/try.hpp"

namespace kelstats::db::migrations {

class UpgradeConfig {
  public:
    explicit UpgradeConfig(std::filesystem::path path = std::filesystem::path(core::CONFIG_PATH))
        : path_(std::move(path)) {}

    // A failure to read it is not kept: the next call reads again.
    [[nodiscard]] tl::expected<std::reference_wrapper<const core::Config>, core::Error> get() {
        if (!loaded_) {
            TRY_ASSIGN(loaded_, core::load_config(path_));
        }
        return std::cref(*loaded_);
    }

  private:
    std::filesystem::path path_;
    std::optional<core::Config> loaded_;
};

}  // namespace kelstats::db::migrations
