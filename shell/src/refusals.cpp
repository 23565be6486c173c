/*
 * Builds each refusal text by putting a command name or URL between fixed words, with framed doing
 * the joining. command_failed_text also appends the error text after the frame.
 */
#include "refusals.hpp"

namespace shell {

namespace {
std::string framed(std::string_view before, std::string_view name, std::string_view after) {
  std::string text(before);
  text.append(name).append(after);
  return text;
}
}  // namespace

std::string acl_refusal_text(std::string_view name) { return framed("Command ", name, " not allowed by ACL"); }

std::string not_found_text(std::string_view name) { return framed("Command ", name, " not found"); }

std::string not_available_text(std::string_view name) {
  return framed("command ", name, " is not available in this shell");
}

std::string command_failed_text(std::string_view name, std::string_view what) {
  // For example, name "x" and what "boom" give "command x failed: boom".
  return framed("command ", name, " failed: ").append(what);
}

// The empty tail leaves the URL as the last part of the text.
std::string opener_refusal_text(std::string_view url) { return framed("Not allowed to open url ", url, ""); }

std::string opener_url_argument_text() { return "invalid args `url` for command `open_url`: expected a string"; }

}  // namespace shell
