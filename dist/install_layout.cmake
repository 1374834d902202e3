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
set(TW_LIBEXEC_DIR "${CMAKE_INSTALL_PREFIX}/libexec/tarnwick")

# The name the usage text shows, beside the binary.
file(MAKE_DIRECTORY "$ENV{DESTDIR}${TW_BIN_DIR}")
file(CREATE_LINK tarnwick "$ENV{DESTDIR}${TW_BIN_DIR}/Tarnwick.bmd.git.h" SYMBOLIC)
message(STATUS "Installing: $ENV{DESTDIR}${TW_BIN_DIR}/Tarnwick.bmd.git.h")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${TW_BIN_DIR}/Tarnwick.bmd.git.h")
# Its manual page is the service's.
set(tw_man8 "${CMAKE_INSTALL_PREFIX}/share/man/man8")
file(CREATE_LINK tarnwick.8.gz "$ENV{DESTDIR}${tw_man8}/Tarnwick.bmd.git.h.8.gz" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${tw_man8}/Tarnwick.bmd.git.h.8.gz")

# strip keeps the compiler's notes in .comment; a stripped install drops them too.
if(CMAKE_INSTALL_DO_STRIP AND tw_objcopy)
	foreach(tw_bin tarnwick tarnwick-scte104)
		execute_process(COMMAND "${tw_objcopy}" --remove-section=.comment
			"$ENV{DESTDIR}${TW_BIN_DIR}/${tw_bin}" RESULT_VARIABLE tw_rc)
		if(NOT tw_rc EQUAL 0)
			message(FATAL_ERROR "objcopy --remove-section=.comment ${tw_bin} failed")
		endif()
	endforeach()
endif()

file(INSTALL DESTINATION "${TW_ETC_DIR}/tarnwick" TYPE FILE FILES "${tw_src}/example.conf")

# Written straight into place: installs to several prefixes may run at once.
set(tw_unit "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tarnwick@.service")
message(STATUS "Installing: $ENV{DESTDIR}${tw_unit}")
configure_file("${tw_src}/tarnwick@.service.in" "$ENV{DESTDIR}${tw_unit}" @ONLY)
file(CHMOD "$ENV{DESTDIR}${tw_unit}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${tw_unit}")
