// The server_id line rewrite of a configuration file, as pure text: no I/O, so that it can be
// tested and fuzzed on its own.
#pragma once

#include <string>
#include <string_view>

namespace kelstats::cli {

// The new text of a configuration file: every line whose key is exactly "server_id" becomes
// "server_id=<new_id>", or the line is appended when there is none. Other lines keep their
// bytes and order; line endings become single line feeds.
std::string rewrite_server_id_text(std::string_view text, std::string_view new_id);

}  // namespace kelstats::cli
