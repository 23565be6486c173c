# The HTTP client's public root certificates: Debian's ca-certificates bundle, read when the
# program is built and compiled into it (shell/src/http.cpp reads it once into the certificate
# store that every TLS connection uses; the system's certificate store is not consulted at run time).
set(BRIMVALE_ROOT_CERTIFICATES "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "PEM bundle of public root certificates compiled into the program")
if(NOT EXISTS "${BRIMVALE_ROOT_CERTIFICATES}")
  message(FATAL_ERROR "${BRIMVALE_ROOT_CERTIFICATES} not found: install the Debian package "
    "ca-certificates (scripts/install-deps.sh), or set BRIMVALE_ROOT_CERTIFICATES")
endif()
set(_brimvale_roots_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/root_certificates.cpp)
add_custom_command(
  OUTPUT ${_brimvale_roots_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${BRIMVALE_ROOT_CERTIFICATES} -DOUTPUT=${_brimvale_roots_cpp}
          -P ${CMAKE_CURRENT_LIST_DIR}/cmake/embed_root_certificates.cmake
  DEPENDS ${BRIMVALE_ROOT_CERTIFICATES} ${CMAKE_CURRENT_LIST_DIR}/cmake/embed_root_certificates.cmake
  COMMENT "Embedding the public root certificates"
  VERBATIM)
target_sources(brimvale_shell PRIVATE ${_brimvale_roots_cpp})
