// The setup hook, the main window's behaviour, the tray menu and the
// hand-over from a second start. Every function here runs on the event-loop thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace app {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = "Brimvale";
inline constexpr std::string_view kShowItemId = "show";
inline constexpr std::string_view kShowItemText = "Brimvaleを表示";
inline constexpr std::string_view kQuitItemId = "quit";
inline constexpr std::string_view kQuitItemText = "終了";

// Unminimises, shows and focuses the window "main" if it exists; ignores every error.
void show_main_window(const shell::AppHandle& app);

// The close request becomes a minimise; every other event does nothing.
void on_main_window_event(const shell::Window& window, shell::WindowEvent& event);

// "show": show_main_window; "quit": exit with code 0 (posted; clean-up and exit at once when it
// cannot be posted); anything else: nothing.
void on_tray_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event);

// The single-instance callback: the URL-scheme service handles the argument list, then the main
// window is shown. The working directory is not used.
void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

// The setup hook: the open-URL listener, the tray menu and the tray icon. The error of the first
// failing step. A missing default window icon is a fatal stop.
shell::Status setup_app(shell::App& app);

}  // namespace app
