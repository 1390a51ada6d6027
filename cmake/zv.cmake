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

# zv_library(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds a static library from src/**/*.cpp|c with public headers in include/, an
# alias zv::<short name> (zv-toml -> zv::toml), and, when tests/*.cpp exist, a test
# program <name>-tests registered with CTest.
function(zv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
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
  zv_tests(${name} ${name} ${ARG_TEST_DEPS})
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
  gtest_discover_tests(${prefix}-tests
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 LABELS ${prefix})
endfunction()

function(zv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zv_options benchmark::benchmark)
endfunction()
