# The Debian package of Corvane (CPack's DEB generator; scripts/package builds it from the release
# configuration): the installation of install.cmake under /usr, its dependencies read from the
# programs by dpkg-shlibdeps, and maintainer scripts that register the host with the machine's
# service manager as ZV-Host on installation and unregister it on removal.

# The version is the application's own, the one its updater compares releases with.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/include/corvane/update/update_flow.hpp corvane_version_line
     REGEX "kRunningVersion = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" CORVANE_VERSION "${corvane_version_line}")
if(NOT CORVANE_VERSION)
  message(FATAL_ERROR "the application's version is not found in update_flow.hpp")
endif()

# Who built the package, as Debian's own tools name them: DEBFULLNAME and DEBEMAIL, else git's
# user, else the building account on this machine.
if(NOT CORVANE_PACKAGE_MAINTAINER)
  set(corvane_name "$ENV{DEBFULLNAME}")
  set(corvane_mail "$ENV{DEBEMAIL}")
  if(NOT corvane_mail)
    execute_process(COMMAND git config user.email WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE corvane_mail OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND git config user.name WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE corvane_name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT corvane_mail)
    execute_process(COMMAND id -un OUTPUT_VARIABLE corvane_user OUTPUT_STRIP_TRAILING_WHITESPACE)
    cmake_host_system_information(RESULT corvane_host QUERY FQDN)
    set(corvane_mail "${corvane_user}@${corvane_host}")
  endif()
  if(NOT corvane_name)
    set(corvane_name "Corvane")
  endif()
  set(CORVANE_PACKAGE_MAINTAINER "${corvane_name} <${corvane_mail}>")
endif()

# The package's changelog, as a native Debian package carries it: this version, built from the
# tree's commit on that commit's date.
execute_process(COMMAND git log -1 --format=%aD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE corvane_commit_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT corvane_commit_date)
  string(TIMESTAMP corvane_commit_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(corvane_changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog)
file(WRITE ${corvane_changelog}
     "corvane (${CORVANE_VERSION}) unstable; urgency=medium\n\n"
     "  * Built from the zv tree at commit ${CORVANE_BUILD_ID}.\n\n"
     " -- ${CORVANE_PACKAGE_MAINTAINER}  ${corvane_commit_date}\n")
add_custom_command(OUTPUT ${corvane_changelog}.gz
  COMMAND sh -c "gzip -9nc \"$1\" > \"$1.gz\"" sh ${corvane_changelog}
  DEPENDS ${corvane_changelog}
  VERBATIM)
add_custom_target(corvane-changelog ALL DEPENDS ${corvane_changelog}.gz)
install(FILES ${corvane_changelog}.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/corvane)

# The maintainer scripts, for the package's prefix.
set(CORVANE_PACKAGE_PREFIX /usr)
set(CORVANE_HOST_PROGRAM ${CORVANE_PACKAGE_PREFIX}/${CORVANE_INSTALL_DIR}/binaries/zv-host)
set(corvane_scripts)
foreach(script postinst prerm postrm)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian/${script})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/${script}.in ${out} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  list(APPEND corvane_scripts ${out})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${CORVANE_VERSION})
set(CPACK_PACKAGE_CONTACT "${CORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote desktop: share this computer or connect to another")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Corvane manages the zv host on this computer and starts sessions to\n"
       "other computers. The host streams the desktop as H.264 with its sound,\n"
       "pointer, clipboard and files over QUIC, while Corvane is open or as the\n"
       "machine's service ZV-Host for unattended access.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CORVANE_PACKAGE_PREFIX})
set(CPACK_INSTALL_PREFIX ${CORVANE_PACKAGE_PREFIX})
# The installation sees the package's own prefix (the polkit action names the program there);
# the files go to the staging folder through DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec raises the administrator prompt; the updater loads libcurl (over GnuTLS) by its first
# request, so dpkg-shlibdeps does not see it among the program's libraries; the host's software
# encoder is Debian's OpenH264 (or one Corvane downloads), and "Open logs" hands the folder to
# xdg-open.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, libcurl3-gnutls")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libopenh264-7, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${corvane_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
