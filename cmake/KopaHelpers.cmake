# kopa_library(<name> SOURCES ... DEPS ...): one static library per package.
function(kopa_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kopa_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]): a GoogleTest
# binary run by CTest as one test, so that suite fixtures (an etcd server, a
# built peer) are set up once per binary rather than once per case.
# Tests keep their temporary files (private stores, log files of the code
# under test) in the build tree rather than the machine's /tmp.
set(KOPA_TEST_TMPDIR ${CMAKE_BINARY_DIR}/test-tmp)
file(MAKE_DIRECTORY ${KOPA_TEST_TMPDIR})

function(kopa_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Test code itself is compiled without optimisation, which more than halves
  # its build time; the libraries under test keep theirs.
  target_compile_options(${name} PRIVATE -O0)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kopa_testsupport GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
                                           ENVIRONMENT "TMPDIR=${KOPA_TEST_TMPDIR}")
endfunction()

# kopa_benchmark(<name> SOURCES ... DEPS ...): built by the `benchmarks` target only.
function(kopa_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  add_dependencies(benchmarks ${name})
  set_property(GLOBAL APPEND PROPERTY KOPA_BENCHMARKS ${name})
endfunction()
