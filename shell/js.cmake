# Page-side scripts of the GTK backend, embedded as text: the isolated-world bridge script and the
# workaround that keeps a focus gain to one "focus" event.
foreach(pair "bridge.js:kBridgeScript" "single-focus.js:kSingleFocusScript")
  string(REPLACE ":" ";" parts "${pair}")
  list(GET parts 0 js_name)
  list(GET parts 1 symbol)
  set(js_file ${CMAKE_CURRENT_SOURCE_DIR}/js/${js_name})
  set(cpp_file ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  add_custom_command(OUTPUT ${cpp_file}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${js_file} -DOUTPUT=${cpp_file} -DSYMBOL=${symbol}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${js_file} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_text.cmake)
  target_sources(brimvale_shell PRIVATE ${cpp_file})
endforeach()
