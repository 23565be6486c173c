// Small text helpers shared by the shell and the commands. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace shell::text {

// The text in quotation marks with debug escapes (the form in which task failure messages and
// the JSON reader's "string \"...\"" are written): \" \\ \n \r \t \0, and
// \u{hex} for control, format, separator, private-use and combining characters; every other
// character as itself. Invalid UTF-8 is first decoded with shell::url::utf8_decode_lossy.
std::string debug_quoted(std::string_view text);

}  // namespace shell::text
