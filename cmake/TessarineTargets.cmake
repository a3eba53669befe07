# Helpers shared by every library folder.

# Warnings for the system's own code (not for third-party headers).
function(tessarine_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# tessarine_library(NAME <target> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE <dir>])
# One static library per library folder. INCLUDE is the folder its headers are included from
# (defaults to the repository root, so includes read "RTMPC/core/runloop.h").
function(tessarine_library)
  cmake_parse_arguments(ARG "" "NAME;INCLUDE" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE "${PROJECT_SOURCE_DIR}")
  endif()
  target_include_directories(${ARG_NAME} PUBLIC "${ARG_INCLUDE}")
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  tessarine_warnings(${ARG_NAME})
endfunction()

# Test code is compiled without optimisation and with line tables only: test programs are many and
# small, and their build time is mostly code generation. The libraries under test keep the
# project's build type.
function(tessarine_test_code_options target)
  target_compile_options(${target} PRIVATE -O0 -g1)
endfunction()

# tessarine_test(NAME <target> SOURCES ... [LIBS ...] [LABELS unit|peer|gui|slow ...] [TIMEOUT s]
#                [RESOURCE_LOCK name ...] [ENVIRONMENT VAR=value ...] [GUI])
# A GoogleTest executable run under the shared test main (a QCoreApplication with pumpUntil and the
# injectable clock; with GUI, a QApplication under the offscreen platform). Each test case becomes
# one CTest test carrying the labels. Tests that bind a fixed address or port (the RTMP peers on
# 1935) name it as a RESOURCE_LOCK so they never overlap.
function(tessarine_test)
  cmake_parse_arguments(ARG "GUI" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(main tessarine_testmain)
  set(environment "TESSARINE_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "TESSARINE_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_GUI)
    set(main tessarine_testmain_gui)
  endif()
  # A test's own variables come after the defaults; the GUI main falls back to the offscreen
  # platform when none is named.
  list(APPEND environment ${ARG_ENVIRONMENT})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${main} ${ARG_LIBS})
  tessarine_warnings(${ARG_NAME})
  tessarine_test_code_options(${ARG_NAME})
  target_precompile_headers(${ARG_NAME} REUSE_FROM tessarine_test_pch)
  # The environment travels in a file next to the program, read by the test main: a list given to
  # the discovered tests' ENVIRONMENT property is split apart on its way through the discovery, so
  # only its first entry would arrive.
  list(JOIN environment "\n" environment_text)
  file(GENERATE OUTPUT "$<TARGET_FILE:${ARG_NAME}>.env" CONTENT "${environment_text}\n")
  # Tests are listed when ctest runs, not after every link: the build stays parallel.
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
  # The discovery hands its properties on as one flat list, which breaks a list value apart
  # ("LABELS peer gui TIMEOUT ..." loses the timeout and the lock): they are set on the listed
  # tests by a file of their own, read after the discovery's.
  set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_properties.cmake")
  set(lock_text)
  if(ARG_RESOURCE_LOCK)
    set(lock_text " RESOURCE_LOCK \"${ARG_RESOURCE_LOCK}\"")
  endif()
  file(WRITE "${properties_file}"
    "if(${ARG_NAME}_TESTS)\n"
    "  set_tests_properties(\${${ARG_NAME}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\" TIMEOUT ${ARG_TIMEOUT}${lock_text})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
endfunction()

# tessarine_tests_per_file(PREFIX <name> LIBS ... [LABELS ...] [GUI])
# Makes one test program per *_test.cpp in the current folder, named <prefix>_<stem>, so engineers
# adding tests to a shared folder never edit the same list.
function(tessarine_tests_per_file)
  cmake_parse_arguments(ARG "GUI" "PREFIX" "LIBS;LABELS" ${ARGN})
  set(gui)
  if(ARG_GUI)
    set(gui GUI)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(test IN LISTS tests)
    get_filename_component(stem "${test}" NAME_WE)
    tessarine_test(NAME ${ARG_PREFIX}_${stem} SOURCES "${test}" LIBS ${ARG_LIBS} LABELS ${ARG_LABELS} ${gui})
  endforeach()
endfunction()

# tessarine_benchmark(NAME <target> SOURCES ... [LIBS ...])
function(tessarine_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE benchmark::benchmark ${ARG_LIBS})
  tessarine_warnings(${ARG_NAME})
endfunction()

# tessarine_fuzz_target(NAME <target> SOURCES <file> ... LIBS <library> ... [INSTRUMENT <library> ...])
# A libFuzzer program (clang only, in the fuzz tree that tools/test.d/fuzz.sh configures with
# TESSARINE_FUZZ). The INSTRUMENT libraries are compiled with coverage and AddressSanitizer
# (-fsanitize=fuzzer-no-link,address); the custom target fuzz_targets builds every program.
function(tessarine_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;INSTRUMENT" ${ARGN})
  foreach(library IN LISTS ARG_INSTRUMENT)
    target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link,address)
  endforeach()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer,address)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY TESSARINE_FUZZ_TARGETS ${ARG_NAME})
endfunction()

# tessarine_fuzz_test(NAME <test> BINARY <path in the fuzz tree> CORPUS <folder>)
# Runs a fuzz target from the fuzz tree for 30 seconds (label slow); skipped when that tree has
# not built it.
function(tessarine_fuzz_test)
  cmake_parse_arguments(ARG "" "NAME;BINARY;CORPUS" "" ${ARGN})
  add_test(NAME ${ARG_NAME}
    COMMAND sh -c "[ -x \"$1\" ] || exit 77; work=$(mktemp -d); trap 'rm -rf \"$work\"' EXIT; \"$1\" -max_total_time=30 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \"$work\" \"$2\""
            sh "${ARG_BINARY}" "${ARG_CORPUS}")
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS slow SKIP_RETURN_CODE 77 TIMEOUT 120)
endfunction()

# Adds every immediate sub-folder of the current source folder that has a CMakeLists.txt, in name
# order, except those named after EXCLUDE. Folders that only group libraries (platform/,
# HVFramework/, tests/...) call this, so a new library folder needs no edit of a shared file.
function(tessarine_add_all_subdirectories)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(child IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# ---- Program bundles

# The broadcaster's bundle in the build tree; the updater's bundle goes into its Resources.
set(TESSARINE_APP_BUNDLE "${PROJECT_BINARY_DIR}/Tessarine.app")
set(TESSARINE_BUILD_NUMBER "1" CACHE STRING "CFBundleVersion of the programs' bundles (the build, shown in parentheses)")
set(TESSARINE_TRELLIS_API_KEY "3f9a2c7e1b5d4086a9e2f71c0d38b6e45a1c9f20" CACHE STRING
  "The crash kit's API key written into the bundles' Info.plist (\"Trellis\" / \"APIKey\")")
set(TESSARINE_BUNDLE_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/Info.plist.in")

# tessarine_bundle(TARGET <executable> NAME <Name> IDENTIFIER <bundle identifier>
#                  [DESTINATION <folder> | INSIDE <program target>] [RESOURCES <folder> ...])
# Lays out <DESTINATION>/<Name>.app (DESTINATION defaults to the build tree's top):
#     Contents/Info.plist                 from cmake/Info.plist.in: identifier, executable, both
#                                         versions, the "Trellis" dictionary with its "APIKey" and
#                                         the service configuration (HVServiceConfiguration)
#     Contents/MacOS/<Name>               the executable (our libraries are static: a copied bundle runs)
#     Contents/Resources/...              the contents of each RESOURCES folder (en.lproj/Localizable.strings, ...)
# A target <Name>_bundle, built with ALL, refreshes it on every build. INSIDE nests the bundle in
# the Resources of another program's bundle (the updater: INSIDE Tessarine), whose bundle target
# then waits for this one.
function(tessarine_bundle)
  cmake_parse_arguments(ARG "" "TARGET;NAME;IDENTIFIER;DESTINATION;INSIDE" "RESOURCES" ${ARGN})
  if(ARG_INSIDE)
    get_property(outer TARGET ${ARG_INSIDE} PROPERTY TESSARINE_BUNDLE)
    set(ARG_DESTINATION "${outer}/Contents/Resources")
  endif()
  if(NOT ARG_DESTINATION)
    set(ARG_DESTINATION "${PROJECT_BINARY_DIR}")
  endif()
  set(contents "${ARG_DESTINATION}/${ARG_NAME}.app/Contents")
  set(BUNDLE_NAME "${ARG_NAME}")
  set(BUNDLE_IDENTIFIER "${ARG_IDENTIFIER}")
  set(BUNDLE_SHORT_VERSION "${PROJECT_VERSION}")
  set(BUNDLE_VERSION "${TESSARINE_BUILD_NUMBER}")
  set(BUNDLE_TRELLIS_API_KEY "${TESSARINE_TRELLIS_API_KEY}")
  set(info "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.Info.plist")
  configure_file("${TESSARINE_BUNDLE_TEMPLATE}" "${info}" @ONLY)
  set(copies)
  foreach(folder IN LISTS ARG_RESOURCES)
    list(APPEND copies COMMAND "${CMAKE_COMMAND}" -E copy_directory "${folder}" "${contents}/Resources")
  endforeach()
  add_custom_target(${ARG_NAME}_bundle ALL
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${contents}/MacOS" "${contents}/Resources"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${info}" "${contents}/Info.plist"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:${ARG_TARGET}>" "${contents}/MacOS/${ARG_NAME}"
    ${copies}
    DEPENDS ${ARG_TARGET}
    COMMENT "Laying out ${ARG_NAME}.app"
    VERBATIM)
  set_property(TARGET ${ARG_TARGET} PROPERTY TESSARINE_BUNDLE "${ARG_DESTINATION}/${ARG_NAME}.app")
  if(ARG_INSIDE)
    add_dependencies(${ARG_INSIDE}_bundle ${ARG_NAME}_bundle)
  endif()
endfunction()
