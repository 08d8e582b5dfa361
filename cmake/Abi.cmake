# The platform library's ABI, kept in the repository: platform/abi/liblxplatform.so.1.abi is what libabigail's
# abidw records of the exported functions and variables and of the types the installed headers define
# (LX_INSTALLED_HEADERS, from cmake/Install.cmake); private types are dropped. The test Abi.MatchesTheBaseline
# compares the built library with it and fails on any difference, added exports included. After a deliberate
# change: `cmake --build build --target abi-baseline`, then commit the new baseline with the change.
find_program(LX_ABIDW abidw)
find_program(LX_ABIDIFF abidiff)

set(LX_ABI_BASELINE ${PROJECT_SOURCE_DIR}/platform/abi/liblxplatform.so.1.abi)
set(LX_ABI_HEADER_LIST ${PROJECT_BINARY_DIR}/abi/public-headers.txt)
list(TRANSFORM LX_INSTALLED_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE lx_abi_headers)
list(JOIN lx_abi_headers "\n" lx_abi_headers)
file(CONFIGURE OUTPUT ${LX_ABI_HEADER_LIST} CONTENT "${lx_abi_headers}\n")

set(LX_ABI_ARGUMENTS
  -DABIDW=${LX_ABIDW} -DABIDIFF=${LX_ABIDIFF} -DLIBRARY=$<TARGET_FILE:lxplatform> -DHEADER_LIST=${LX_ABI_HEADER_LIST}
  -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBASELINE=${LX_ABI_BASELINE}
  "-DREFRESH=cmake --build ${PROJECT_BINARY_DIR} --target abi-baseline")
add_custom_target(abi-baseline
  COMMAND ${CMAKE_COMMAND} ${LX_ABI_ARGUMENTS} -DMODE=write -P ${CMAKE_CURRENT_LIST_DIR}/AbiCompare.cmake
  DEPENDS lxplatform
  COMMENT "Writing the ABI baseline of liblxplatform.so.1"
  VERBATIM)

# Instrumented builds add symbols and change code the baseline does not describe: the plain build only.
if(LX_BUILD_TESTS AND NOT LX_SANITIZE)
  add_test(NAME Abi.MatchesTheBaseline
    COMMAND ${CMAKE_COMMAND} ${LX_ABI_ARGUMENTS} -DMODE=check -DWORK_DIR=${PROJECT_BINARY_DIR}/abi
            -P ${CMAKE_CURRENT_LIST_DIR}/AbiCompare.cmake)
  set_tests_properties(Abi.MatchesTheBaseline PROPERTIES LABELS abi TIMEOUT 300)
endif()
