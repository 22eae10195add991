# quirn_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest program, registered with CTest case by case.
function(quirn_test name)
  cmake_parse_arguments(QT "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${QT_SOURCES})
  target_link_libraries(${name} PRIVATE ${QT_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUIRN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUIRN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
