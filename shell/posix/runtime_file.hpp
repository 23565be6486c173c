// Files that a running copy keeps for other programs of the session to read (the tray's icon
// image): one fixed name per file in the per-user private directory, replaced by every start, so
// that nothing piles up however a copy ends, a kill included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell::runtime_file {

// The per-user private directory: $XDG_RUNTIME_DIR, or the single instance's fallback (see
// single_instance::runtime_dir). nullopt when there is none. The single instance's lock and socket
// are there too: this is the one answer for both.
std::optional<std::string> user_dir();

// Puts `data` at "<dir>/<name>" so that a reader sees the old file or the new one whole, never a
// part: it is written to "<dir>/<name>.new-<pid>" (mode 0600) and renamed over the name. Such
// files left by writers that no longer run (killed while writing) are removed first. The file's
// full path, or nullopt when it cannot be written (nothing is left behind then).
std::optional<std::string> replace(const std::string& dir, std::string_view name, std::string_view data);

// `replace` in user_dir(). nullopt also when there is no such directory.
std::optional<std::string> put(std::string_view name, std::string_view data);

}  // namespace shell::runtime_file
