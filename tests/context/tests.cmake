# Tests of the application context and of the shell's access check and asset serving
# (tests/unit/{context,permissions,authority,asset_serving}_test.cpp).
#
# BRIMVALE_CONFIGURED_WEB_DIR: the configured copies of the page that the build packs; the asset
# tests compare every decoded file with them byte for byte. The tests also encode Brotli streams
# of their own and decode the icon PNG with zlib.
find_package(ZLIB REQUIRED)
target_compile_definitions(unit_tests PRIVATE BRIMVALE_CONFIGURED_WEB_DIR="${CMAKE_BINARY_DIR}/web")
target_link_libraries(unit_tests PRIVATE PkgConfig::BROTLI ZLIB::ZLIB OpenSSL::Crypto)
# The pack tool's script hash, checked against the hashes it packed.
target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/context/tools)
