# Runs zv_openh264_pin (PIN_SCRIPT) as a configuration would, once per case in a cmake of its
# own, in the folder WORK: a pinned release carries its licence text into the header, and a
# digest without a licence file (or a licence without a digest) stops the configuration.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(digest "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
file(WRITE "${WORK}/LICENSE.txt" "Licence: a.\n«b»\n")
file(WRITE "${WORK}/empty.txt" "")

# run_case(<name> <expect: ok|fail> <arguments of zv_openh264_pin after OUT>...)
function(run_case name expect)
  set(script "${WORK}/${name}.cmake")
  file(WRITE "${script}" "set(ZV_OPENH264_DOWNLOAD_URL \"https://pub.test/f.so.bz2\")\n"
                         "include(\"${PIN_SCRIPT}\")\n"
                         "zv_openh264_pin(OUT \"${WORK}/${name}.hpp\" ${ARGN})\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P "${script}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "ok" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: failed: ${err}")
  elseif(expect STREQUAL "fail" AND rc EQUAL 0)
    message(FATAL_ERROR "${name}: configured although it must not")
  endif()
  set(case_error "${err}" PARENT_SCOPE)
endfunction()

function(expect_in name text)
  file(READ "${WORK}/${name}.hpp" header)
  string(FIND "${header}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: the header lacks ${text}:\n${header}")
  endif()
endfunction()

# A pinned release: its digest is accepted, its size and licence bytes are built in.
run_case(pinned ok SYSTEM "" RELEASE_SHA256 "${digest}" RELEASE_SIZE 4242
         RELEASE_LICENSE "${WORK}/LICENSE.txt")
expect_in(pinned "kOpenH264ReleaseDigest = \"${digest}\"")
expect_in(pinned "kOpenH264ReleaseSize = 4242ULL")
expect_in(pinned "'\\x4c','\\x69','\\x63'")  # "Lic"
expect_in(pinned "'\\xc2','\\xab'")          # the first byte pair of "«"
expect_in(pinned "kOpenH264ReleaseLicenseBytes,\n                                                          18}")
expect_in(pinned "std::string_view, 1> kOpenH264Digests{\n    \"${digest}\", }")

# Nothing pinned: no licence, no release.
run_case(unpinned ok SYSTEM "" RELEASE_SHA256 "" RELEASE_SIZE 0 RELEASE_LICENSE "")
expect_in(unpinned "kOpenH264ReleaseDigest = \"\"")
expect_in(unpinned "kOpenH264ReleaseLicenseBytes[] = {'\\0'}")

# A system library: its digest and its version from the file's real name.
file(WRITE "${WORK}/libopenh264.so.2.3.1" "not a library, only bytes")
file(CREATE_LINK "libopenh264.so.2.3.1" "${WORK}/libopenh264.so.7" SYMBOLIC)
file(SHA256 "${WORK}/libopenh264.so.2.3.1" system_digest)
run_case(system ok SYSTEM "${WORK}/libopenh264.so.7" RELEASE_SHA256 "" RELEASE_SIZE 0
         RELEASE_LICENSE "")
expect_in(system "kOpenH264SystemVersion = \"2.3.1\"")
expect_in(system "kOpenH264SystemDigest = \"${system_digest}\"")

# What stops the configuration.
run_case(no_licence fail SYSTEM "" RELEASE_SHA256 "${digest}" RELEASE_SIZE 4242 RELEASE_LICENSE "")
if(NOT case_error MATCHES "ZV_OPENH264_RELEASE_LICENSE")
  message(FATAL_ERROR "no_licence: the message does not name the setting: ${case_error}")
endif()
run_case(missing_licence fail SYSTEM "" RELEASE_SHA256 "${digest}" RELEASE_SIZE 4242
         RELEASE_LICENSE "${WORK}/nowhere.txt")
run_case(empty_licence fail SYSTEM "" RELEASE_SHA256 "${digest}" RELEASE_SIZE 4242
         RELEASE_LICENSE "${WORK}/empty.txt")
run_case(licence_alone fail SYSTEM "" RELEASE_SHA256 "" RELEASE_SIZE 0
         RELEASE_LICENSE "${WORK}/LICENSE.txt")
run_case(no_size fail SYSTEM "" RELEASE_SHA256 "${digest}" RELEASE_SIZE 0
         RELEASE_LICENSE "${WORK}/LICENSE.txt")
run_case(short_digest fail SYSTEM "" RELEASE_SHA256 "0123" RELEASE_SIZE 1
         RELEASE_LICENSE "${WORK}/LICENSE.txt")
message(STATUS "OpenH264 pin: all cases passed")
