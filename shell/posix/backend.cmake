# POSIX system folder: the single instance (a lock file with flock, a Unix stream socket) and
# the named thread with a chosen stack size.
file(GLOB SHELL_POSIX_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
target_sources(brimvale_shell PRIVATE ${SHELL_POSIX_SOURCES})
target_include_directories(brimvale_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR})
