// Writing JSON text: the machine-readable log records and the run's outcome. Only writing; the
// tool never reads JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelstats::core::json {

// `text` as a JSON string, quotes included. Quotes, backslashes and control characters are
// escaped; a byte that is not part of valid UTF-8 becomes U+FFFD, so that the output is always
// valid UTF-8 whatever a configuration value or a server's message held.
std::string string(std::string_view text);

std::string number(std::uint64_t n);
std::string number(std::int64_t n);
// With the digits it needs and no more; a value that is not finite is null.
std::string number(double x);

// An object written member by member, in the order added.
class Object {
  public:
    Object& text(std::string_view name, std::string_view value);
    Object& number(std::string_view name, std::uint64_t value);
    Object& number(std::string_view name, double value);
    Object& boolean(std::string_view name, bool value);
    Object& null(std::string_view name);
    // A value that is JSON text already (an object, an array).
    Object& raw(std::string_view name, std::string_view json);

    std::string str() const { return body_ + '}'; }

  private:
    Object& member(std::string_view name, std::string_view json);
    std::string body_ = "{";
};

// An array of values that are JSON text already.
class Array {
  public:
    Array& raw(std::string_view json);
    Array& text(std::string_view value) { return raw(string(value)); }
    std::string str() const { return body_ + ']'; }

  private:
    std::string body_ = "[";
};

}  // namespace kelstats::core::json
