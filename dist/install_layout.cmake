# Runs at install time, with the prefix then in force (see CMakeLists.txt):
# the options file and the unit go where that prefix puts them, and the
# unit names the binary and the options files by those paths.  Expects
# tw_src, this folder.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
	set(TW_ETC_DIR "/etc")
else()
	set(TW_ETC_DIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(TW_BIN_DIR "${CMAKE_INSTALL_PREFIX}/bin")

# The name the usage text shows, beside the binary.
file(MAKE_DIRECTORY "$ENV{DESTDIR}${TW_BIN_DIR}")
file(CREATE_LINK tarnwick "$ENV{DESTDIR}${TW_BIN_DIR}/Tarnwick.bmd.git.h" SYMBOLIC)
message(STATUS "Installing: $ENV{DESTDIR}${TW_BIN_DIR}/Tarnwick.bmd.git.h")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${TW_BIN_DIR}/Tarnwick.bmd.git.h")

file(INSTALL DESTINATION "${TW_ETC_DIR}/tarnwick" TYPE FILE FILES "${tw_src}/example.conf")

# Written straight into place: installs to several prefixes may run at once.
set(tw_unit "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tarnwick@.service")
message(STATUS "Installing: $ENV{DESTDIR}${tw_unit}")
configure_file("${tw_src}/tarnwick@.service.in" "$ENV{DESTDIR}${tw_unit}" @ONLY)
file(CHMOD "$ENV{DESTDIR}${tw_unit}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${tw_unit}")
