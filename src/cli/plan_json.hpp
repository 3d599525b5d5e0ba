// The plan as one record for the tools that read the run's output (KELSTATS_LOG_FORMAT=json):
// the same facts as the text, each under its name, numbers as numbers.
#pragma once

#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "db/migrations/plan/plan.hpp"

namespace kelstats::cli {

std::string_view standing_name(db::migrations::Standing standing);

// The fields of the "Plan" record.
std::vector<core::log::Field> plan_fields(const db::migrations::Plan& plan);

}  // namespace kelstats::cli
