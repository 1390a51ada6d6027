# The OpenH264 files the program accepts, as the build pins them: Debian's library as installed
# when the build is configured (its digest and its version, read from the file's real name) and
# the publisher's release file (its size, digest and licence text, all given together).
#
#   zv_openh264_pin(OUT <header> SYSTEM <library> RELEASE_SHA256 <hex> RELEASE_SIZE <bytes>
#                   RELEASE_LICENSE <file> [EXTRA <digests>...] [DEPENDS_VAR <variable>])
#
# writes the header from openh264_build.hpp.in beside this file; a release with a digest but no
# readable licence file, or a licence without a digest, stops the configuration. DEPENDS_VAR
# receives the files whose change must configure the build again.
function(zv_openh264_pin)
  cmake_parse_arguments(ARG "" "OUT;SYSTEM;RELEASE_SHA256;RELEASE_SIZE;RELEASE_LICENSE;DEPENDS_VAR"
                        "EXTRA" ${ARGN})
  string(TOLOWER "${ARG_RELEASE_SHA256}" release_digest)
  if("${ARG_RELEASE_SIZE}" STREQUAL "")
    set(ARG_RELEASE_SIZE 0)
  endif()
  string(LENGTH "${release_digest}" release_digest_length)
  if(NOT release_digest MATCHES "^[0-9a-f]*$" OR
     NOT (release_digest_length EQUAL 0 OR release_digest_length EQUAL 64) OR
     NOT ARG_RELEASE_SIZE MATCHES "^[0-9]+$")
    message(FATAL_ERROR "ZV_OPENH264_RELEASE_SHA256 must be 64 hexadecimal digits and "
                        "ZV_OPENH264_RELEASE_SIZE a number of bytes")
  endif()
  set(depends "")
  # The publisher's licence for its compiled library must stand beside it: a pinned release
  # carries its text, and only a pinned release has one.
  set(license_hex "")
  if(release_digest)
    if(ARG_RELEASE_SIZE EQUAL 0)
      message(FATAL_ERROR "ZV_OPENH264_RELEASE_SHA256 needs ZV_OPENH264_RELEASE_SIZE")
    endif()
    if("${ARG_RELEASE_LICENSE}" STREQUAL "" OR NOT EXISTS "${ARG_RELEASE_LICENSE}" OR
       IS_DIRECTORY "${ARG_RELEASE_LICENSE}")
      message(FATAL_ERROR "ZV_OPENH264_RELEASE_LICENSE must name the publisher's licence file "
                          "of the pinned release (given: \"${ARG_RELEASE_LICENSE}\")")
    endif()
    file(READ "${ARG_RELEASE_LICENSE}" license_hex HEX)
    if(license_hex STREQUAL "")
      message(FATAL_ERROR "ZV_OPENH264_RELEASE_LICENSE: ${ARG_RELEASE_LICENSE} is empty")
    endif()
    list(APPEND depends "${ARG_RELEASE_LICENSE}")
  elseif(NOT "${ARG_RELEASE_LICENSE}" STREQUAL "")
    message(FATAL_ERROR "ZV_OPENH264_RELEASE_LICENSE is given without ZV_OPENH264_RELEASE_SHA256")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," license_items "${license_hex}")
  string(LENGTH "${license_hex}" license_hex_length)
  math(EXPR ZV_OPENH264_LICENSE_SIZE "${license_hex_length} / 2")
  if(ZV_OPENH264_LICENSE_SIZE EQUAL 0)
    set(license_items "'\\0'")
  endif()
  set(ZV_OPENH264_LICENSE_ITEMS "${license_items}")

  set(digests ${ARG_EXTRA})
  if(release_digest)
    list(APPEND digests ${release_digest})
  endif()
  set(ZV_OPENH264_SYSTEM_DIGEST "")
  set(ZV_OPENH264_SYSTEM_VERSION "")
  if(NOT "${ARG_SYSTEM}" STREQUAL "" AND EXISTS "${ARG_SYSTEM}")
    file(REAL_PATH "${ARG_SYSTEM}" real_lib)
    file(SHA256 "${real_lib}" ZV_OPENH264_SYSTEM_DIGEST)
    list(APPEND digests ${ZV_OPENH264_SYSTEM_DIGEST})
    # Debian installs the library as libopenh264.so.<version>, the soname a link to it.
    get_filename_component(real_name "${real_lib}" NAME)
    if(real_name MATCHES "\\.so\\.([0-9]+(\\.[0-9]+)+)$")
      set(ZV_OPENH264_SYSTEM_VERSION "${CMAKE_MATCH_1}")
    endif()
    list(APPEND depends "${real_lib}")
  elseif(NOT "${ARG_SYSTEM}" STREQUAL "")
    message(WARNING "${ARG_SYSTEM} is missing: only a downloaded OpenH264 file can be accepted")
  endif()
  list(TRANSFORM digests TOLOWER)
  list(REMOVE_DUPLICATES digests)
  list(LENGTH digests ZV_OPENH264_DIGEST_COUNT)
  set(ZV_OPENH264_DIGEST_ITEMS "")
  foreach(d IN LISTS digests)
    string(APPEND ZV_OPENH264_DIGEST_ITEMS "\"${d}\", ")
  endforeach()
  set(ZV_OPENH264_SYSTEM_LIBRARY "${ARG_SYSTEM}")
  set(ZV_OPENH264_RELEASE_SHA256 "${release_digest}")
  set(ZV_OPENH264_RELEASE_SIZE "${ARG_RELEASE_SIZE}")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/openh264_build.hpp.in" "${ARG_OUT}" @ONLY)
  if(ARG_DEPENDS_VAR)
    set(${ARG_DEPENDS_VAR} "${depends}" PARENT_SCOPE)
  endif()
endfunction()
