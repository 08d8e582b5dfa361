# The API reference of the installed headers (LX_INSTALLED_HEADERS, from cmake/Install.cmake), made by Doxygen
# from their comments: `cmake --build build --target api-reference` writes build/docs/api/html/index.html.
# It is not part of the default build. The test Docs.ApiReferenceHasNoWarnings runs Doxygen with every warning
# an error, an undocumented public declaration included. Without doxygen neither is there (bash scripts/setup
# installs it).
find_program(LX_DOXYGEN doxygen)
if(NOT LX_DOXYGEN)
  message(STATUS "doxygen not found: no API reference (target api-reference) and no test of the headers' comments "
    "(bash scripts/setup installs it)")
  return()
endif()

list(TRANSFORM LX_INSTALLED_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE lx_doxygen_headers)
set(lx_doxygen_sources ${lx_doxygen_headers} ${PROJECT_SOURCE_DIR}/docs/api-mainpage.md)
list(JOIN lx_doxygen_sources " \\\n                         " LX_DOXYGEN_INPUT)

set(LX_DOXYGEN_OUTPUT ${PROJECT_BINARY_DIR}/docs/api)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/docs/Doxyfile @ONLY)
add_custom_target(api-reference
  COMMAND ${LX_DOXYGEN} ${PROJECT_BINARY_DIR}/docs/Doxyfile
  DEPENDS ${lx_doxygen_sources} ${PROJECT_BINARY_DIR}/docs/Doxyfile
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/docs
  COMMENT "API reference of the installed headers: ${LX_DOXYGEN_OUTPUT}/html/index.html"
  VERBATIM)

# The test's own configuration: the same, into a folder of its own so that it never overwrites the reference,
# with every undocumented public declaration a warning and every warning failing the run (Doxygen still
# reports all of them first).
if(LX_BUILD_TESTS)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/docs/Doxyfile-check CONTENT [[
@INCLUDE             = @PROJECT_BINARY_DIR@/docs/Doxyfile
OUTPUT_DIRECTORY     = @PROJECT_BINARY_DIR@/docs/api-check
WARN_IF_UNDOCUMENTED = YES
WARN_AS_ERROR        = FAIL_ON_WARNINGS
]] @ONLY)
  add_test(NAME Docs.ApiReferenceHasNoWarnings
    COMMAND ${LX_DOXYGEN} ${PROJECT_BINARY_DIR}/docs/Doxyfile-check
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/docs)
  set_tests_properties(Docs.ApiReferenceHasNoWarnings PROPERTIES LABELS docs TIMEOUT 300)
endif()
