# The isolated-world bridge script, embedded as text for the backend.
set(BRIDGE_JS ${CMAKE_CURRENT_SOURCE_DIR}/js/bridge.js)
set(BRIDGE_CPP ${CMAKE_CURRENT_BINARY_DIR}/bridge_script.cpp)
add_custom_command(OUTPUT ${BRIDGE_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${BRIDGE_JS} -DOUTPUT=${BRIDGE_CPP} -DSYMBOL=kBridgeScript
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_text.cmake
  DEPENDS ${BRIDGE_JS} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_text.cmake)
target_sources(brimvale_shell PRIVATE ${BRIDGE_CPP})
