// Every refusal text that the shell itself gives a page's command call, built in one place:
// the dispatcher, the access check and the shell's services use these, and so do the tests.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// "Command <name> not allowed by ACL": the access check refused the call.
std::string acl_refusal_text(std::string_view name);
// "Command <name> not found": nobody claimed the command.
std::string not_found_text(std::string_view name);
// "command <name> is not available in this shell": a granted module that this shell leaves out.
std::string not_available_text(std::string_view name);
// "command <name> failed: <what>": a command ended with an exception.
std::string command_failed_text(std::string_view name, std::string_view what);
// "Not allowed to open url <url>": the browser opener's URL scope refused the address.
std::string opener_refusal_text(std::string_view url);
// "invalid args `url` for command `open_url`: expected a string".
std::string opener_url_argument_text();

}  // namespace shell
