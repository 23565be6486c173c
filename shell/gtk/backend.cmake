# GTK 3 / WebKitGTK backend: the only place that includes GTK, GDK, WebKit, GIO, X11 or appindicator.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

file(GLOB SHELL_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
target_sources(brimvale_shell PRIVATE ${SHELL_GTK_SOURCES})
target_include_directories(brimvale_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(brimvale_shell PRIVATE PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::APPINDICATOR PkgConfig::X11)

# Page-side scripts of this backend, embedded as text: the isolated-world bridge script and the
# workaround that keeps a focus gain to one "focus" event.
foreach(pair "bridge.js:kBridgeScript" "single-focus.js:kSingleFocusScript")
  string(REPLACE ":" ";" parts "${pair}")
  list(GET parts 0 js_name)
  list(GET parts 1 symbol)
  set(js_file ${CMAKE_CURRENT_LIST_DIR}/${js_name})
  set(cpp_file ${CMAKE_CURRENT_BINARY_DIR}/generated/${symbol}.cpp)
  add_custom_command(OUTPUT ${cpp_file}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${js_file} -DOUTPUT=${cpp_file} -DNAMESPACE=shell::gtk -DSYMBOL=${symbol}
            -P ${CMAKE_CURRENT_LIST_DIR}/../cmake/embed_text.cmake
    DEPENDS ${js_file} ${CMAKE_CURRENT_LIST_DIR}/../cmake/embed_text.cmake)
  target_sources(brimvale_shell PRIVATE ${cpp_file})
endforeach()
