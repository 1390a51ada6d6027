# Common build settings and the helpers every library uses.

add_library(zv_options INTERFACE)
target_compile_options(zv_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wno-missing-field-initializers>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
if(ZV_WERROR)
  target_compile_options(zv_options INTERFACE -Werror)
endif()
# g++ 12 at -O2 misreads libstdc++'s own inlined code at many sites: `"x" + std::string`
# (operator+ inserting the literal in front) reads to it as a copy of more than half the
# address space that overlaps itself (-Wrestrict, -Wstringop-overflow), and a vector filled
# from a table and then grown by insert() or push_back() as a copy past the first buffer's
# end (-Warray-bounds, and -Wstringop-overread for the same copy once that is off). The four
# are left out for g++ 12's optimised builds only; the debug build and any other compiler
# keep them.
set(zv_gnu12_optimised
    "$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_GREATER_EQUAL:$<CXX_COMPILER_VERSION>,12>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<NOT:$<CONFIG:Debug>>>")
target_compile_options(zv_options INTERFACE
  "$<$<AND:$<COMPILE_LANGUAGE:CXX>,${zv_gnu12_optimised}>:-Wno-restrict;-Wno-stringop-overflow;-Wno-array-bounds;-Wno-stringop-overread>")
# ZV_SANITIZE_SKIP: checks of UndefinedBehaviorSanitizer left out of the build. The alignment
# and null checks instrument every load and store through a pointer or reference; leaving
# them out (the dev preset does) makes a debug build's compiles about 40 % cheaper.
set(ZV_SANITIZE_SKIP "" CACHE STRING "UndefinedBehaviorSanitizer checks to leave out (list)")
if(ZV_SANITIZE)
  target_compile_options(zv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zv_options INTERFACE -fsanitize=address,undefined)
  if(ZV_SANITIZE_SKIP)
    list(JOIN ZV_SANITIZE_SKIP "," skipped)
    target_compile_options(zv_options INTERFACE -fno-sanitize=${skipped})
  endif()
endif()
target_link_libraries(zv_options INTERFACE Threads::Threads)
# Every function and object in a section of its own in the optimised builds, so that a program
# linked with --gc-sections (zv_drop_unused()) keeps only the code it reaches, and with it only
# the shared libraries that code calls: a library's object that holds one needed function no
# longer brings in every library its other functions use.
target_compile_options(zv_options INTERFACE
  $<$<NOT:$<CONFIG:Debug>>:-ffunction-sections;-fdata-sections>)
# zv_quic_leak_suppressions(<target>...): programs that speak QUIC leave the QUIC library's own
# lost blocks out of the sanitizer builds' leak check (the source says which).
function(zv_quic_leak_suppressions)
  if(ZV_SANITIZE)
    foreach(target IN LISTS ARGN)
      target_sources(${target} PRIVATE
                     ${PROJECT_SOURCE_DIR}/zv-transport/quic/sanitizer/ngtcp2_leaks.cpp)
    endforeach()
  endif()
endfunction()
# ccache finds the precompiled header a compile uses through the line that -fpch-preprocess
# leaves in the preprocessed text; without it, every such compile is a miss.
if(ZV_CCACHE)
  target_compile_options(zv_options INTERFACE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fpch-preprocess>)
endif()

# lld links the sanitizer builds' large test programs several times faster than ld.bfd.
find_program(ZV_LLD ld.lld)
if(ZV_LLD)
  target_link_options(zv_options INTERFACE -fuse-ld=lld)
endif()
# Static libraries are thin archives: an archive names its members' object files instead of
# holding a second copy of them. The libraries are linked only inside the build folder (nothing
# installs them), and the debug build's objects are a large part of the folder's size.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
# The debug build's test programs each carry their own copy of the libraries' debug
# information: compressed, the build folder takes a fraction of the disk.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_link_options(zv_options INTERFACE -Wl,--compress-debug-sections=zlib)
endif()

# ZV_UNITY_BATCH: how many source files of a test program or a unity library are compiled
# as one translation unit. The headers, the template instances and the inline functions
# that the files of a batch share are then compiled once instead of once per file. 0 or 1
# compiles every file on its own (to check that each file includes what it uses). Most of a
# sanitizer debug compile is code generation for the instances and inline functions a batch
# uses, so batches of 16 cost markedly less than two batches of 8 (two batches of zv-host-lib
# merged: about a fifth less CPU), at about twice the memory (2.4 GB for the largest).
set(ZV_UNITY_BATCH 16 CACHE STRING "Source files per unity batch (0: no unity batches)")

# zv_unity(<target>...): the targets compile their sources in unity batches of ZV_UNITY_BATCH
# files. File-local names (anonymous namespaces, static functions) must then be unique across
# the files of a target. A file that includes Xlib's headers (their macros None, Status, Bool…
# would reach the files after it) or switches the instruction set with a target pragma is
# compiled on its own.
function(zv_unity)
  if(NOT ZV_UNITY_BATCH GREATER 1)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${ZV_UNITY_BATCH})
    # GCC takes the source files that a unity source includes for headers and, as it would
    # in a header, warns of each of their types that holds a file-local one.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    get_target_property(srcs ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(src IN LISTS srcs)
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir})
      if(src MATCHES "\\.(cpp|cc|c)$" AND EXISTS ${src})
        file(STRINGS ${src} alone LIMIT_COUNT 1
             REGEX "^#include [<\"](X11/|(x11/)?native\\.hpp)|^#pragma GCC target")
        if(alone)
          set_source_files_properties(${src} TARGET_DIRECTORY ${target}
                                      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        else()
          # The fuzz programs batch the sources of one unity target likewise (zv_clang_fuzzer()).
          set_property(GLOBAL PROPERTY "ZV_UNITY_OWNER ${src}" ${target})
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# zv_library(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...]
#            [SMALL_TESTS] [UNITY])
#
# Builds a static library from src/**/*.cpp|c with public headers in include/, an
# alias zv::<short name> (zv-toml -> zv::toml), and, when tests/*.cpp exist, a test
# program <name>-tests registered with CTest. With SMALL_TESTS (a library of a few types)
# the tests join the one program zv-small-tests instead, which saves a link per library.
# With UNITY the library's sources compile in unity batches (zv_unity()).
function(zv_library name)
  cmake_parse_arguments(ARG "SMALL_TESTS;UNITY" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  list(FILTER srcs EXCLUDE REGEX "/src/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE zv_options ${ARG_PRIVATE_DEPS})
    if(ARG_UNITY)
      zv_unity(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  string(REGEX REPLACE "^zv-" "" short ${name})
  add_library(zv::${short} ALIAS ${name})
  if(ARG_SMALL_TESTS)
    if(BUILD_TESTING)
      file(GLOB test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
      set_property(GLOBAL APPEND PROPERTY ZV_SMALL_TEST_SOURCES ${test_srcs})
      set_property(GLOBAL APPEND PROPERTY ZV_SMALL_TEST_DEPS ${name} ${ARG_TEST_DEPS})
    endif()
  else()
    zv_tests(${name} ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# zv_small_tests(): the one test program of the libraries declared with SMALL_TESTS; called
# once after every library.
function(zv_small_tests)
  get_property(srcs GLOBAL PROPERTY ZV_SMALL_TEST_SOURCES)
  if(NOT BUILD_TESTING OR NOT srcs)
    return()
  endif()
  get_property(deps GLOBAL PROPERTY ZV_SMALL_TEST_DEPS)
  add_executable(zv-small-tests ${srcs})
  target_link_libraries(zv-small-tests PRIVATE ${deps} zv_options zv_test_support GTest::gtest_main GTest::gmock)
  zv_test_pch(zv-small-tests)
  gtest_discover_tests(zv-small-tests
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 LABELS zv-small)
endfunction()

# ZV_DEBUG_LEVEL: the debug information of a debug build's libraries and programs. 2 (the
# default, plain -g) is the full information a debugger shows; 1 keeps the line tables and
# function names that sanitizer reports and backtraces print, and makes the sanitizer build's
# compiles about a fifth cheaper (scripts/test takes it on a machine of fewer than 4 cores). Only
# another level than 2 changes the flags, so the default build's compile lines stay as they are.
set(ZV_DEBUG_LEVEL 2 CACHE STRING "Debug information level of the libraries and programs (1 or 2)")
if(NOT ZV_DEBUG_LEVEL MATCHES "^[0-3]$")
  message(FATAL_ERROR "ZV_DEBUG_LEVEL is 0, 1, 2 or 3, not '${ZV_DEBUG_LEVEL}'")
endif()
if(NOT ZV_DEBUG_LEVEL EQUAL 2)
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-g[0-3]?( |$)" " " flags " ${CMAKE_${lang}_FLAGS_DEBUG} ")
    string(STRIP "${flags} -g${ZV_DEBUG_LEVEL}" flags)
    set(CMAKE_${lang}_FLAGS_DEBUG "${flags}")
  endforeach()
endif()

# ZV_TEST_DEBUG_LEVEL: the debug information of the test programs' own sources in a debug
# build. 1 keeps the line tables and function names that sanitizer reports and backtraces
# print, without the types and variables a debugger shows: a test source's compile then costs
# about a tenth less. 2 is the full debug information (set it to step through a test in a
# debugger); the libraries and programs always have it.
set(ZV_TEST_DEBUG_LEVEL 1 CACHE STRING "Debug information level of the test programs' sources (1 or 2)")
# zv_test_debug_info(<target>): the target's own sources get ZV_TEST_DEBUG_LEVEL.
function(zv_test_debug_info target)
  if(ZV_TEST_DEBUG_LEVEL MATCHES "^[0-3]$")
    target_compile_options(${target} PRIVATE "$<$<CONFIG:Debug>:-g${ZV_TEST_DEBUG_LEVEL}>")
  endif()
endfunction()

# zv_test_pch(<target>): the test program compiles with the shared precompiled header, in
# unity batches (zv_unity()), with the test programs' debug information (zv_test_debug_info()).
function(zv_test_pch target)
  zv_test_debug_info(${target})
  if(TARGET zv_test_pch)
    target_precompile_headers(${target} REUSE_FROM zv_test_pch)
    # A header the compiler cannot use (other options or definitions than the test support's)
    # fails the build instead of silently costing the time it was meant to save.
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
  zv_unity(${target})
endfunction()

# zv_tests(<prefix> <deps>...): one GoogleTest program from tests/*.cpp of the current folder.
function(zv_tests prefix)
  if(NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT test_srcs)
    return()
  endif()
  add_executable(${prefix}-tests ${test_srcs})
  target_link_libraries(${prefix}-tests PRIVATE ${ARGN} zv_options zv_test_support GTest::gtest_main GTest::gmock)
  zv_test_pch(${prefix}-tests)
  gtest_discover_tests(${prefix}-tests
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 LABELS ${prefix})
endfunction()

# ---- The processor cores the tests hold ----
# scripts/test runs ctest with a resource file of ZV_TEST_SLOTS_PER_CORE "cores" slots per
# processor core (for at least two cores) and as many "waits" slots, and as many tests at once
# as there are slots of both kinds.
# A test holds the slots its RESOURCE_GROUPS names while it runs: the tests that keep a core
# busy share the cores, and those that mostly wait (on a time-out, a retry, a deadline of the
# program they drive) hold a "waits" slot instead and run beside them rather than leave a core
# idle; the "waits" slots keep them from taking the places of the busy ones. Every test holds
# one core unless zv_test_cores() names another count; ctest run by hand without the resource
# file counts no slots. The suite's RESOURCE_GROUPS are set here only (a later setting would
# win over them).
#
# zv_test_cores(<count> TESTS <test>... | PROGRAMS <test program>...)
#   <count> cores (0, 1 or 2) for these tests, or for every test discovered from these
#   programs. 0 is a test that mostly waits and judges no short time. A test held back by a
#   busy machine (it times frames, a link or a thread) holds 2, the whole of a two-core
#   machine; one that needs every core whatever their number stays RUN_SERIAL.
function(zv_test_cores count)
  cmake_parse_arguments(ARG "" "" "TESTS;PROGRAMS" ${ARGN})
  if(NOT count MATCHES "^[012]$" OR ARG_UNPARSED_ARGUMENTS OR NOT (ARG_TESTS OR ARG_PROGRAMS))
    message(FATAL_ERROR "zv_test_cores(<0|1|2> TESTS <test>... | PROGRAMS <target>...)")
  endif()
  set_property(GLOBAL APPEND PROPERTY ZV_TEST_CORES_${count} ${ARG_TESTS})
  foreach(program IN LISTS ARG_PROGRAMS)
    set_property(GLOBAL PROPERTY "ZV_TEST_CORES_PROGRAM ${program}" ${count})
  endforeach()
endfunction()

# ZV_TEST_SLOTS_PER_CORE: "cores" slots per processor core in scripts/test's resource file. At 1
# a test holds the cores it names. At 2 (scripts/test's choice below 4 cores) a test of one core
# holds half of one, so two such tests share each core and the processor stays busy while one
# of them waits; a test of two cores holds three slots, so no other test of two cores runs
# beside it and one test of one core may (such a test keeps about one core busy on average: a
# whole second core left to it mostly idled), and the tests of two cores start first (COST):
# one at a time, they are the longest part of a small machine's run, and the short tests of one
# core fill the slot beside them instead of running before them with that slot idle after.
set(ZV_TEST_SLOTS_PER_CORE 1 CACHE STRING "scripts/test's \"cores\" slots per core (1 or 2)")
if(NOT ZV_TEST_SLOTS_PER_CORE MATCHES "^[12]$")
  message(FATAL_ERROR "ZV_TEST_SLOTS_PER_CORE is 1 or 2, not '${ZV_TEST_SLOTS_PER_CORE}'")
endif()

# The RESOURCE_GROUPS of a test that holds <count> cores.
function(zv_test_cores_group var count)
  if(count EQUAL 0)
    set(${var} "waits:1" PARENT_SCOPE)
  elseif(count EQUAL 1)
    set(${var} "cores:1" PARENT_SCOPE)
  elseif(ZV_TEST_SLOTS_PER_CORE EQUAL 2)
    set(${var} "cores:3" PARENT_SCOPE)
  else()
    set(${var} "cores:${count}" PARENT_SCOPE)
  endif()
endfunction()

# The properties a test that holds <count> cores gets besides its RESOURCE_GROUPS.
function(zv_test_cores_more var count)
  if(count EQUAL 2 AND ZV_TEST_SLOTS_PER_CORE EQUAL 2)
    set(${var} " COST 1000" PARENT_SCOPE)
  else()
    set(${var} "" PARENT_SCOPE)
  endif()
endfunction()

# zv_test_cores_finish(): called once at the end of the top folder. Discovered tests exist only
# when ctest reads the lists their programs printed, so the cores are given there: after each
# program's list (in the folder's TEST_INCLUDE_FILES) its tests get the program's count, and a
# last folder gives every test added by add_test its count and the named tests theirs.
function(zv_test_cores_finish)
  if(NOT BUILD_TESTING)
    return()
  endif()
  set(out ${CMAKE_BINARY_DIR}/test-cores)
  file(MAKE_DIRECTORY ${out})
  # The named tests, read first of all (the top folder's files come before its subfolders).
  set(text "# generated by CMake (zv_test_cores): the tests with a count of their own\n")
  foreach(count 0 1 2)
    get_property(tests GLOBAL PROPERTY ZV_TEST_CORES_${count})
    list(REMOVE_DUPLICATES tests)
    set(names)
    foreach(t IN LISTS tests)
      string(APPEND names " [==[${t}]==]")
    endforeach()
    string(APPEND text "set(ZV_TEST_CORES_${count}${names})\n")
  endforeach()
  string(APPEND text "set(ZV_TESTS_NAMED \${ZV_TEST_CORES_0} \${ZV_TEST_CORES_1} \${ZV_TEST_CORES_2})\n"
                     "set(ZV_TESTS_KNOWN)\n")
  file(CONFIGURE OUTPUT ${out}/named.cmake CONTENT "${text}" @ONLY)
  # Every folder: after each program's list its tests' count; the tests of add_test remembered.
  set(added)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
    list(APPEND added ${tests})
    get_property(includes DIRECTORY ${dir} PROPERTY TEST_INCLUDE_FILES)
    set(rebuilt)
    if(dir STREQUAL PROJECT_SOURCE_DIR)
      set(rebuilt ${out}/named.cmake)
    endif()
    foreach(file IN LISTS includes)
      list(APPEND rebuilt ${file})
      if(NOT file MATCHES "/([^/]+)\\[([0-9]+)\\]_include\\.cmake$")
        continue()
      endif()
      set(program ${CMAKE_MATCH_1})
      get_property(count GLOBAL PROPERTY "ZV_TEST_CORES_PROGRAM ${program}")
      if(NOT count MATCHES "^[012]$")
        set(count 1)
      endif()
      zv_test_cores_group(group ${count})
      zv_test_cores_more(more ${count})
      set(script "${out}/${program}[${CMAKE_MATCH_2}].cmake")
      file(CONFIGURE OUTPUT ${script} @ONLY CONTENT [=[
# generated by CMake (zv_test_cores): the cores of the tests of @program@
set(zv_tests ${@program@_TESTS})
list(APPEND ZV_TESTS_KNOWN ${zv_tests})
if(ZV_TESTS_NAMED AND zv_tests)
  list(REMOVE_ITEM zv_tests ${ZV_TESTS_NAMED})
endif()
if(zv_tests)
  set_tests_properties(${zv_tests} PROPERTIES RESOURCE_GROUPS "@group@"@more@)
endif()
]=])
      list(APPEND rebuilt ${script})
    endforeach()
    set_property(DIRECTORY ${dir} PROPERTY TEST_INCLUDE_FILES ${rebuilt})
  endwhile()
  set(names)
  foreach(t IN LISTS added)
    string(APPEND names " [==[${t}]==]")
  endforeach()
  set(named)
  foreach(count 0 1 2)
    zv_test_cores_group(group ${count})
    zv_test_cores_more(more ${count})
    string(APPEND named "if(ZV_TEST_CORES_${count})\n"
           "  set_tests_properties(\${ZV_TEST_CORES_${count}} PROPERTIES RESOURCE_GROUPS \"${group}\"${more})\n"
           "endif()\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out}/last.cmake @ONLY CONTENT [=[
# generated by CMake (zv_test_cores): one core for each test of add_test, the named tests'
# own counts, and a warning for a name that is no test
set(zv_tests@names@)
list(APPEND ZV_TESTS_KNOWN ${zv_tests})
if(ZV_TESTS_NAMED AND zv_tests)
  list(REMOVE_ITEM zv_tests ${ZV_TESTS_NAMED})
endif()
if(zv_tests)
  set_tests_properties(${zv_tests} PROPERTIES RESOURCE_GROUPS "cores:1")
endif()
@named@foreach(t IN LISTS ZV_TESTS_NAMED)
  list(FIND ZV_TESTS_KNOWN "${t}" at)
  if(at EQUAL -1)
    message(WARNING "zv_test_cores: no test is named ${t}")
  endif()
endforeach()
]=])
  set(ZV_TEST_CORES_LAST ${out}/last.cmake)
  add_subdirectory(${PROJECT_SOURCE_DIR}/cmake/test-cores ${out}/last)
endfunction()

# zv_bench(<name> SOURCES <files>... DEPS <targets>...): one Google Benchmark program, listed
# for scripts/bench.
function(zv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zv_options benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY ZV_BENCH_PROGRAMS ${name})
endfunction()

# The libFuzzer programs (zv_clang_fuzzer()) and their runs in the suite (zv_fuzz_test()): built
# with clang++-16 where it is installed and ZV_FUZZ is on. Their objects are the libraries'
# sources compiled a second time, by clang, which on a small machine costs a good part of the
# build: scripts/test turns ZV_FUZZ off below 4 cores (ZV_FUZZ_BUILD=1|0 decides), and
# scripts/fuzz turns it on to build and run them.
option(ZV_FUZZ "Build the libFuzzer programs with clang++-16 and run their seeds in the suite" ON)
set(ZV_FUZZ_BUILDS OFF)
if(ZV_FUZZ AND BUILD_TESTING)
  find_program(ZV_FUZZ_CLANGXX NAMES clang++-16)
  if(ZV_FUZZ_CLANGXX)
    set(ZV_FUZZ_BUILDS ON)
  else()
    message(STATUS "clang++-16 not found: the fuzz programs are not built (Debian clang-16)")
  endif()
elseif(BUILD_TESTING)
  message(STATUS "ZV_FUZZ is off: the fuzz programs are not built (scripts/fuzz builds and runs them)")
endif()

# zv_clang_fuzzer(<name> SOURCES <files>... [AVX2_SOURCES <files>...] INCLUDES <dirs>...
#                 LIBS <link args>...)
#
# A libFuzzer program built with clang++-16 (ZV_FUZZ_CLANGXX) under AddressSanitizer and
# UndefinedBehaviorSanitizer, with build steps of its own, so ninja schedules the compiles
# with the rest of the build. AVX2_SOURCES are compiled with -mavx2 (clang does not take
# GCC's target pragma); the program chooses at run time whether to call them. The program
# is ${CMAKE_CURRENT_BINARY_DIR}/<name>. The program is only recorded here; its build steps
# are made once every program is known (zv_clang_fuzz_programs()).
function(zv_clang_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;AVX2_SOURCES;INCLUDES;LIBS" ${ARGN})
  set(srcs)
  foreach(src IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH src NORMALIZE)
    list(APPEND srcs ${src})
  endforeach()
  set(avx2)
  foreach(src IN LISTS ARG_AVX2_SOURCES)
    cmake_path(ABSOLUTE_PATH src NORMALIZE)
    list(APPEND avx2 ${src})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZV_FUZZ_PROGRAMS ${name})
  set_property(GLOBAL PROPERTY "ZV_FUZZ ${name} SOURCES" ${srcs})
  set_property(GLOBAL PROPERTY "ZV_FUZZ ${name} AVX2" ${avx2})
  set_property(GLOBAL PROPERTY "ZV_FUZZ ${name} INCLUDES" ${ARG_INCLUDES})
  set_property(GLOBAL PROPERTY "ZV_FUZZ ${name} LIBS" ${ARG_LIBS})
  set_property(GLOBAL PROPERTY "ZV_FUZZ ${name} DIR" ${CMAKE_CURRENT_BINARY_DIR})
  get_property(deferred GLOBAL PROPERTY ZV_FUZZ_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY ZV_FUZZ_DEFERRED ON)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zv_clang_fuzz_programs)
  endif()
endfunction()

# The build steps of every program of zv_clang_fuzzer(), run at the end of the top folder.
# A source file is compiled once for all the programs that take it: the flags are the same for
# all, and the first program's include folders serve that file. The sources of one unity
# library (zv_unity()) that the same programs take are compiled in batches of ZV_UNITY_BATCH
# files, as the library itself is: the standard library and the headers they share are then
# parsed, instantiated and optimised once per batch instead of once per file. A batch holds
# only files that every program linking it takes, so no program links code it did not ask for.
function(zv_clang_fuzz_programs)
  # libstdc++ 12 offers std::expected only at a concepts level that clang 16 implements but
  # does not announce.
  set(flags -std=c++2b -O1 -gline-tables-only -Wno-macro-redefined -D__cpp_concepts=202002L
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  get_property(programs GLOBAL PROPERTY ZV_FUZZ_PROGRAMS)
  # Which programs take each source ("users"), and the order the sources were first named.
  set(order)
  foreach(name IN LISTS programs)
    get_property(srcs GLOBAL PROPERTY "ZV_FUZZ ${name} SOURCES")
    get_property(avx2 GLOBAL PROPERTY "ZV_FUZZ ${name} AVX2")
    foreach(src IN LISTS avx2)
      list(APPEND srcs "${src}|avx2")
    endforeach()
    foreach(src IN LISTS srcs)
      get_property(users GLOBAL PROPERTY "ZV_FUZZ_USERS ${src}")
      if(NOT users)
        list(APPEND order ${src})
      endif()
      if(NOT name IN_LIST users)
        set_property(GLOBAL APPEND PROPERTY "ZV_FUZZ_USERS ${src}" ${name})
      endif()
    endforeach()
  endforeach()
  # Every source goes into a group: a file of its own, or the batch of its unity library and
  # its users.
  set(groups)
  foreach(src IN LISTS order)
    get_property(users GLOBAL PROPERTY "ZV_FUZZ_USERS ${src}")
    set(owner)
    if(NOT src MATCHES "\\|avx2$" AND ZV_UNITY_BATCH GREATER 1)
      get_property(owner GLOBAL PROPERTY "ZV_UNITY_OWNER ${src}")
    endif()
    if(owner)
      list(JOIN users "+" key)
      set(key "${owner}@${key}")
    else()
      set(key "${src}")
    endif()
    if(NOT key IN_LIST groups)
      list(APPEND groups ${key})
    endif()
    set_property(GLOBAL APPEND PROPERTY "ZV_FUZZ_GROUP ${key}" ${src})
  endforeach()
  foreach(key IN LISTS groups)
    get_property(members GLOBAL PROPERTY "ZV_FUZZ_GROUP ${key}")
    list(GET members 0 first)
    get_property(users GLOBAL PROPERTY "ZV_FUZZ_USERS ${first}")
    list(GET users 0 user)
    get_property(includes GLOBAL PROPERTY "ZV_FUZZ ${user} INCLUDES")
    set(cflags ${flags})
    foreach(dir IN LISTS includes)
      list(APPEND cflags -I${dir})
    endforeach()
    set(units)
    list(LENGTH members count)
    if(count GREATER 1)
      # Batches of the library's files, each one generated source that includes them.
      string(REGEX REPLACE "@.*" "" owner ${key})
      list(JOIN users "_" names)
      string(MAKE_C_IDENTIFIER "${owner}_${names}" base)
      # A library taken by many programs would name a file past the file system's 255 bytes:
      # the library's name and a hash of the users then.
      string(LENGTH "${base}" base_length)
      if(base_length GREATER 120)
        string(MD5 users_hash "${names}")
        string(SUBSTRING "${users_hash}" 0 12 users_hash)
        string(MAKE_C_IDENTIFIER "${owner}_${users_hash}" base)
      endif()
      set(index 0)
      set(batch 0)
      while(index LESS count)
        set(text "/* generated by CMake: fuzz objects of ${owner} */\n")
        set(batch_srcs)
        foreach(i RANGE ${ZV_UNITY_BATCH})
          if(i EQUAL 0 OR index GREATER_EQUAL count)
            continue()
          endif()
          list(GET members ${index} src)
          string(APPEND text "#include \"${src}\"\n")
          list(APPEND batch_srcs ${src})
          math(EXPR index "${index} + 1")
        endforeach()
        set(unity ${CMAKE_BINARY_DIR}/fuzz-objects/${base}_batch_${batch}.cpp)
        file(CONFIGURE OUTPUT ${unity} CONTENT "${text}" @ONLY)
        list(JOIN batch_srcs "|" batch_srcs)
        list(APPEND units "${unity}|${base}_batch_${batch}|${batch_srcs}")
        math(EXPR batch "${batch} + 1")
      endwhile()
    else()
      string(REGEX REPLACE "\\|avx2$" "" src ${first})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
      string(MAKE_C_IDENTIFIER ${rel} id)
      if(first MATCHES "\\|avx2$")
        string(APPEND id _avx2)
      endif()
      list(APPEND units "${src}|${id}|${src}")
    endif()
    foreach(unit IN LISTS units)
      string(REPLACE "|" ";" unit "${unit}")
      list(POP_FRONT unit source id)
      set(extra)
      if(key MATCHES "\\|avx2$")
        set(extra -mavx2)
      endif()
      set(obj ${CMAKE_BINARY_DIR}/fuzz-objects/${id}.o)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source})
      add_custom_command(OUTPUT ${obj}
        COMMAND ${ZV_CCACHE_LAUNCHER} ${ZV_FUZZ_CLANGXX} ${cflags} ${extra} -MD -MF ${obj}.d -c ${source} -o ${obj}
        DEPENDS ${source} ${unit}
        DEPFILE ${obj}.d
        COMMENT "Building fuzz object ${rel} (clang)"
        VERBATIM)
      foreach(u IN LISTS users)
        set_property(GLOBAL APPEND PROPERTY "ZV_FUZZ ${u} OBJECTS" ${obj})
      endforeach()
    endforeach()
  endforeach()
  foreach(name IN LISTS programs)
    get_property(objs GLOBAL PROPERTY "ZV_FUZZ ${name} OBJECTS")
    get_property(libs GLOBAL PROPERTY "ZV_FUZZ ${name} LIBS")
    get_property(dir GLOBAL PROPERTY "ZV_FUZZ ${name} DIR")
    set(bin ${dir}/${name})
    add_custom_command(OUTPUT ${bin}
      COMMAND ${ZV_FUZZ_CLANGXX} -fuse-ld=lld -fsanitize=fuzzer,address,undefined ${objs} ${libs} -o ${bin}
      DEPENDS ${objs}
      COMMENT "Linking fuzz program ${name} (clang)"
      VERBATIM)
    add_custom_target(${name}-program ALL DEPENDS ${bin})
  endforeach()
endfunction()

# zv_fuzz_test(<program> [SEEDS <dir>] [SELF_SEEDS] [MAX_LEN <bytes>] [MALLOC_LIMIT_MB <MiB>])
#
# Runs the program of zv_clang_fuzzer(<program>) in the suite as the test fuzz.<program> for
# ZV_FUZZ_SUITE_SECONDS, starting from the seed files kept in <dir> (and, with SELF_SEEDS, the ones
# the program writes itself when ZV_FUZZ_WRITE_SEEDS names a folder), and lists it for
# scripts/fuzz in ${CMAKE_BINARY_DIR}/fuzz/<program>.target. Inputs longer than MAX_LEN
# (default 8192) are not tried. A single allocation above MALLOC_LIMIT_MB (default 256) is a
# finding.
set(ZV_FUZZ_SUITE_SECONDS 10 CACHE STRING "Seconds each fuzz target runs in the test suite")
function(zv_fuzz_test name)
  cmake_parse_arguments(ARG "SELF_SEEDS" "SEEDS;MAX_LEN;MALLOC_LIMIT_MB" "" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 8192)
  endif()
  set(runner_args --max-len ${ARG_MAX_LEN})
  if(ARG_MALLOC_LIMIT_MB)
    list(APPEND runner_args --malloc-limit-mb ${ARG_MALLOC_LIMIT_MB})
  endif()
  if(ARG_SEEDS)
    list(APPEND runner_args --seeds ${ARG_SEEDS})
  endif()
  if(ARG_SELF_SEEDS)
    list(APPEND runner_args --self-seeds)
  endif()
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(runner ${PROJECT_SOURCE_DIR}/cmake/fuzz-run.sh)
  add_test(NAME fuzz.${name}
           COMMAND bash ${runner} ${runner_args} ${bin} ${CMAKE_CURRENT_BINARY_DIR}/${name}.work
                   ${ZV_FUZZ_SUITE_SECONDS})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  list(JOIN runner_args " " joined)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.target
       "program=${bin}\nrunner=${runner}\nargs=${joined}\n")
endfunction()

# zv_go_program(<target> SOURCE_DIR <dir> OUTPUT <path>): the Go program in <dir> built offline
# from Debian's Go packages (GOPATH /usr/share/gocode, no modules) into <path> by the target
# <target>, part of ALL. Test peers and benchmark peers only: shipped nowhere. Go's build cache
# lives outside the build folder, so a clean build reuses the compiled packages. Without Go
# nothing is defined (ZV_GO is false) and whoever runs the program skips and says so.
find_program(ZV_GO go)
if(ZV_GO)
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(default_go_cache $ENV{XDG_CACHE_HOME}/go-build)
  elseif(DEFINED ENV{HOME})
    set(default_go_cache $ENV{HOME}/.cache/go-build)
  else()
    set(default_go_cache ${CMAKE_BINARY_DIR}/go-cache)
  endif()
  set(ZV_GO_CACHE ${default_go_cache} CACHE PATH "Go build cache of the test and benchmark peers")
endif()
function(zv_go_program target)
  cmake_parse_arguments(ARG "" "SOURCE_DIR;OUTPUT" "" ${ARGN})
  if(NOT ZV_GO)
    return()
  endif()
  # The packages the peers share (tests/support/go), taken by relative import paths.
  file(GLOB go_srcs CONFIGURE_DEPENDS ${ARG_SOURCE_DIR}/*.go
       ${PROJECT_SOURCE_DIR}/tests/support/go/*/*.go)
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
            GOCACHE=${ZV_GO_CACHE} GOFLAGS= ${ZV_GO} build -o ${ARG_OUTPUT} .
    WORKING_DIRECTORY ${ARG_SOURCE_DIR}
    DEPENDS ${go_srcs}
    COMMENT "Building the Go program ${target}")
  add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
