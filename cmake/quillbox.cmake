# quillbox_library(NAME SOURCES ... DEPS ...)
#   A static library for one layer; its headers are reached as "<layer>/<file>.h".
function(quillbox_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${QUILLBOX_SRC_ROOT})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# quillbox_test(NAME SOURCES ... DEPS ... [LABELS ...])
#   A GoogleTest executable registered with CTest, one CTest entry per test case.
function(quillbox_test name)
  if(NOT QUILLBOX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUILLBOX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUILLBOX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
