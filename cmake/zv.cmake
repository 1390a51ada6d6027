# Common build settings and the helpers every library uses.

add_library(zv_options INTERFACE)
target_compile_options(zv_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wno-missing-field-initializers>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
if(ZV_WERROR)
  target_compile_options(zv_options INTERFACE -Werror)
endif()
if(ZV_SANITIZE)
  target_compile_options(zv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zv_options INTERFACE -fsanitize=address,undefined)
endif()
target_link_libraries(zv_options INTERFACE Threads::Threads)

# lld links the sanitizer builds' large test programs several times faster than ld.bfd.
find_program(ZV_LLD ld.lld)
if(ZV_LLD)
  target_link_options(zv_options INTERFACE -fuse-ld=lld)
endif()

# zv_library(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...]
#            [SMALL_TESTS])
#
# Builds a static library from src/**/*.cpp|c with public headers in include/, an
# alias zv::<short name> (zv-toml -> zv::toml), and, when tests/*.cpp exist, a test
# program <name>-tests registered with CTest. With SMALL_TESTS (a library of a few types)
# the tests join the one program zv-small-tests instead, which saves a link per library.
function(zv_library name)
  cmake_parse_arguments(ARG "SMALL_TESTS" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  list(FILTER srcs EXCLUDE REGEX "/src/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE zv_options ${ARG_PRIVATE_DEPS})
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

# zv_test_pch(<target>): the test program compiles with the shared precompiled header.
function(zv_test_pch target)
  if(TARGET zv_test_pch)
    target_precompile_headers(${target} REUSE_FROM zv_test_pch)
    # A header the compiler cannot use (other options or definitions than the test support's)
    # fails the build instead of silently costing the time it was meant to save.
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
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

# zv_bench(<name> SOURCES <files>... DEPS <targets>...): one Google Benchmark program, listed
# for scripts/bench.
function(zv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zv_options benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY ZV_BENCH_PROGRAMS ${name})
endfunction()

# zv_clang_fuzzer(<name> SOURCES <files>... INCLUDES <dirs>... LIBS <link args>...)
#
# A libFuzzer program built with clang++-16 (ZV_FUZZ_CLANGXX) under AddressSanitizer and
# UndefinedBehaviorSanitizer: one build step per source, so ninja schedules the compiles
# with the rest of the build. The program is ${CMAKE_CURRENT_BINARY_DIR}/<name>.
function(zv_clang_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;LIBS" ${ARGN})
  # libstdc++ 12 offers std::expected only at a concepts level that clang 16 implements but
  # does not announce.
  set(flags -std=c++2b -O1 -gline-tables-only -Wno-macro-redefined -D__cpp_concepts=202002L
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND flags -I${dir})
  endforeach()
  set(objs)
  foreach(src IN LISTS ARG_SOURCES)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(MAKE_C_IDENTIFIER ${rel} id)
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}.objs/${id}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${ZV_CCACHE_LAUNCHER} ${ZV_FUZZ_CLANGXX} ${flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Building fuzz object ${rel} (clang)"
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${bin}
    COMMAND ${ZV_FUZZ_CLANGXX} -fuse-ld=lld -fsanitize=fuzzer,address,undefined ${objs} ${ARG_LIBS} -o ${bin}
    DEPENDS ${objs}
    COMMENT "Linking fuzz program ${name} (clang)"
    VERBATIM)
  add_custom_target(${name}-program ALL DEPENDS ${bin})
endfunction()
