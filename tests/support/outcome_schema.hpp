// The shape of the outcome record that a run writes last under KELSTATS_LOG_FORMAT=json, kept
// by the tests as a table of its fields and their types, and the check of a record against it.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kelstats::test {

// Checks a parsed log record against a table of field names and types, gathering a line of text
// for each departure instead of stopping at the first. outcome_problems tests the outer keys, then
// looks up each row of the table in the record's "fields" object and has has_type judge the value,
// with string_array for lists of text. A new field needs a row in the table, and a new kind of
// value needs both an enumerator and a case in has_type. No state is kept between calls.
enum class JsonType { String, Unsigned, Number, Bool, StringArray, Steps, StringOrNull, Error };

struct OutcomeField {
    std::string_view name;
    JsonType type;
};

inline constexpr OutcomeField kOutcomeFields[] = {
    {"format_version", JsonType::Unsigned},
    {"outcome", JsonType::String},
    {"mode", JsonType::String},
    {"options", JsonType::StringArray},
    {"revision_before", JsonType::StringOrNull},
    {"revision_after", JsonType::StringOrNull},
    {"revision_known", JsonType::Bool},
    {"head_revision", JsonType::String},
    {"steps", JsonType::Steps},
    {"rows_converted", JsonType::Unsigned},
    {"rows_skipped", JsonType::Unsigned},
    {"schema_lock_wait_seconds", JsonType::Number},
    {"table_wait_seconds", JsonType::Number},
    {"duration_seconds", JsonType::Number},
    {"exit_status", JsonType::Unsigned},
    {"error", JsonType::Error},
};

// An empty array passes, since no item in it breaks the rule.
inline bool string_array(const nlohmann::json& v) {
    if (!v.is_array()) {
        return false;
    }
    for (const nlohmann::json& item : v) {
        if (!item.is_string()) {
            return false;
        }
    }
    return true;
}

inline bool has_type(const nlohmann::json& v, JsonType type) {
    switch (type) {
        case JsonType::String:
            return v.is_string();
        case JsonType::Unsigned:
            // The parser stores an integer written without a minus sign as unsigned, so 12 passes
            // while -1 and 12.0 do not.
            return v.is_number_unsigned();
        case JsonType::Number:
            // Whole numbers pass as well: 0 and 0.25 are both accepted, -0.5 is not. The kind is
            // tested first because get<double> throws on a string.
            return v.is_number() && v.get<double>() >= 0;
        case JsonType::Bool:
            return v.is_boolean();
        case JsonType::StringArray:
            return string_array(v);
        case JsonType::Steps:
            if (!v.is_array()) {
                return false;
            }
            for (const nlohmann::json& step : v) {
                if (!step.is_object() || step.size() != 2 || !step["action"].is_string() ||
                    !step["object"].is_string()) {
                    return false;
                }
            }
            return true;
        case JsonType::StringOrNull:
            return v.is_null() || v.is_string();
        case JsonType::Error:
            return v.is_null() || (v.is_object() && v.size() == 2 && v["message"].is_string() &&
                                   string_array(v["causes"]));
    }
    return false;
}

// What in `record` departs from the outcome record's shape; nothing when it has it.
inline std::vector<std::string> outcome_problems(const nlohmann::json& record) {
    std::vector<std::string> problems;
    for (const char* key : {"time", "level", "origin", "message"}) {
        // contains must come first: operator[] on a const object needs the key to be there.
        if (!record.contains(key) || !record[key].is_string()) {
            problems.push_back(fmt::format("no text {}", key));
        }
    }
    // The checks below all read "fields", so without that object the list ends here.
    if (!record.contains("fields") || !record["fields"].is_object()) {
        problems.push_back("no fields");
        return problems;
    }
    const nlohmann::json& fields = record["fields"];
    for (const OutcomeField& f : kOutcomeFields) {
        const std::string name(f.name);
        if (!fields.contains(name)) {
            problems.push_back("missing " + name);
        } else if (!has_type(fields[name], f.type)) {
            problems.push_back(fmt::format("{} of another type: {}", name, fields[name].dump()));
        }
    }
    // Catches a name the table does not have, which the loop above cannot see: 17 fields against
    // the table's 16 are reported by count. One missing and one unknown name cancel out here, but
    // the missing one is already listed.
    if (fields.size() != std::size(kOutcomeFields)) {
        problems.push_back(
            fmt::format("{} fields, not {}", fields.size(), std::size(kOutcomeFields)));
    }
    if (fields.contains("outcome")) {
        const nlohmann::json& o = fields["outcome"];
        // A value that is not text compares unequal to all three words, so it is reported here as
        // well as by the type check.
        if (o != "changed" && o != "unchanged" && o != "failed") {
            problems.push_back("outcome " + o.dump());
        }
    }
    return problems;
}

}  // namespace kelstats::test
