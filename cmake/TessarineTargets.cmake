# Helpers shared by every library folder.

# Warnings for the system's own code (not for third-party headers).
# The project's own targets warn; with TESSARINE_WARNINGS_AS_ERRORS (CI's tools/test.sh) a warning
# fails their build. Off by default: a newer compiler's new warning should not stop a user's own
# build. Third-party code is not built with these options, and the meta-object compiler's output
# (generated, not ours to edit) only warns.
option(TESSARINE_WARNINGS_AS_ERRORS "Treat compiler warnings in the project's own code as errors (CI)" OFF)
function(tessarine_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TESSARINE_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
    set_property(SOURCE "${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp"
      APPEND PROPERTY COMPILE_OPTIONS -Wno-error)
    # Under a sanitizer's instrumentation GCC 12 finds "may be used uninitialized" inside the
    # standard library's own std::function (std::regex's matcher, in the capture benchmark): its
    # flow analysis, not our code. Still said, no longer an error there.
    if(TESSARINE_SANITIZE OR TESSARINE_TSAN)
      target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
    endif()
  endif()
endfunction()

option(TESSARINE_LIBRARY_BATCHES "Compile each library's sources in batches of several files" ON)
set(TESSARINE_LIBRARY_BATCH_SIZE 8 CACHE STRING "Library sources compiled as one batch")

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
  if(TESSARINE_LIBRARY_BATCHES)
    set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSARINE_LIBRARY_BATCH_SIZE})
    # GCC warns of a class whose field has a type from the unnamed namespace whenever the class is
    # not in the main file, which no file of a batch is (clang has no such warning).
    target_compile_options(${ARG_NAME} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  set_property(GLOBAL APPEND PROPERTY TESSARINE_LIBRARIES ${ARG_NAME})
endfunction()

# Test code is compiled without optimisation and with line tables only: test programs are many and
# small, and their build time is mostly code generation. The libraries under test keep the
# project's build type.
function(tessarine_test_code_options target)
  target_compile_options(${target} PRIVATE -O0 -g1)
endfunction()

# tessarine_test_program(<program>)
# Opts a test folder and its sub-folders into shared test programs: every tessarine_test (and
# tessarine_tests_per_file) below is compiled into <program>, or <program>_gui for those with GUI,
# placed in this folder's build folder, instead of a program of its own: one link per folder
# instead of one per test file, each reading the libraries under test. Each call
# still registers its own cases with its own labels, timeout, locks and environment; its NAME
# becomes an object library, so target_compile_definitions, target_link_libraries and
# add_dependencies on it keep working. Sources named by several calls (shared support files) are
# compiled once per program. A sub-folder may name a program of its own (helpers "beside the test
# program" then sit next to it).
function(tessarine_test_program program)
  set(TESSARINE_TEST_PROGRAM "${program}" PARENT_SCOPE)
  set(TESSARINE_TEST_PROGRAM_DIR "${CMAKE_CURRENT_BINARY_DIR}" PARENT_SCOPE)
endfunction()

# tessarine_test(NAME <target> SOURCES ... [LIBS ...] [LABELS unit|peer|gui|slow|realtime ...] [TIMEOUT s]
#                [RESOURCE_LOCK name ...] [ENVIRONMENT VAR=value ...] [SERIAL] [GUI])
# A GoogleTest program run under the shared test main (a QCoreApplication with pumpUntil and the
# injectable clock; with GUI, a QApplication under the offscreen platform), or, in a folder that
# named a tessarine_test_program, the part of that program made of these sources. Each test case
# becomes one CTest test carrying the labels. Tests that bind a fixed address or port (the RTMP
# peers on 1935) name it as a RESOURCE_LOCK so they never overlap. The target's property
# TESSARINE_TEST_COMMAND is the command that runs exactly these cases (for add_test). Tests that
# hold sound and pictures to real time carry the label realtime (tools/sanitize-tests.sh runs them
# one at a time, their bounds widened). SERIAL sets CTest's RUN_SERIAL: ctest starts the case only
# once every running test has ended and starts nothing beside it until it ends, whatever -j says.
# It is for the cases that load the whole machine on purpose (busy shells on every core) or that
# need every core to keep real time; keep them in a file of their own, so the other cases of the
# same subject still run in parallel.
function(tessarine_test)
  cmake_parse_arguments(ARG "GUI;SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(main tessarine_testmain)
  if(ARG_GUI)
    set(main tessarine_testmain_gui)
  endif()
  # Each call's cases are listed under a variable of its own, and their labels, timeout and lock
  # set by a file read right after the discovery's (_tessarine_test_properties). A parameterized
  # case is named by its own name alone: its value's bytes (pointers, padding) would make a new
  # name at every listing, so CTest's costs of the last run would never find it again.
  set(discovery
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${ARG_NAME}_TESTS)

  if(NOT TESSARINE_TEST_PROGRAM)
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE ${main} ${ARG_LIBS})
    tessarine_warnings(${ARG_NAME})
    tessarine_test_code_options(${ARG_NAME})
    target_precompile_headers(${ARG_NAME} REUSE_FROM tessarine_test_pch)
    # A test's own variables come after the defaults; the GUI main falls back to the offscreen
    # platform when none is named.
    _tessarine_test_environment_file(${ARG_NAME} ${ARG_ENVIRONMENT})
    # Tests are listed when ctest runs, not after every link: the build stays parallel.
    gtest_discover_tests(${ARG_NAME} ${discovery})
    _tessarine_test_properties(${ARG_NAME} "${ARG_LABELS}" ${ARG_TIMEOUT} "${ARG_RESOURCE_LOCK}" "${ARG_SERIAL}")
    set_property(TARGET ${ARG_NAME} PROPERTY TESSARINE_TEST_COMMAND "$<TARGET_FILE:${ARG_NAME}>")
    return()
  endif()

  set(program "${TESSARINE_TEST_PROGRAM}")
  if(ARG_GUI)
    string(APPEND program _gui)
  endif()
  if(NOT TARGET ${program})
    add_executable(${program})
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TESSARINE_TEST_PROGRAM_DIR}")
    target_link_libraries(${program} PRIVATE ${main})
    _tessarine_test_environment_file(${program})
  endif()
  # This call's cases are those defined in its sources; a source another call of the program
  # already compiles is not compiled again.
  set(sources)
  set(own)
  get_property(taken TARGET ${program} PROPERTY TESSARINE_TEST_SOURCES)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source "${source}" ABSOLUTE)
    list(APPEND sources "${source}")
    if(NOT source IN_LIST taken)
      list(APPEND own "${source}")
    endif()
  endforeach()
  set_property(TARGET ${program} APPEND PROPERTY TESSARINE_TEST_SOURCES ${own})
  add_library(${ARG_NAME} OBJECT ${own})
  target_link_libraries(${ARG_NAME} PRIVATE ${main} ${ARG_LIBS})
  tessarine_warnings(${ARG_NAME})
  tessarine_test_code_options(${ARG_NAME})
  target_precompile_headers(${ARG_NAME} REUSE_FROM tessarine_test_pch)
  target_link_libraries(${program} PRIVATE ${ARG_NAME})
  set_property(TARGET ${program} APPEND PROPERTY TESSARINE_TEST_PARTS ${ARG_NAME})
  set_property(GLOBAL APPEND PROPERTY TESSARINE_TEST_PROGRAMS ${program})

  # The program learns which files a test stands for, and the test's own variables, from the
  # command's environment, both when ctest lists the cases and when it runs one. The discovery
  # prefixes both with the target's CROSSCOMPILING_EMULATOR as it is at the time of the call:
  # set for this call only.
  list(JOIN sources ":" sources_text)
  find_program(TESSARINE_ENV_PROGRAM env REQUIRED)
  set(command "${TESSARINE_ENV_PROGRAM}" "TESSARINE_TEST_SOURCES=${sources_text}" ${ARG_ENVIRONMENT})
  set_property(TARGET ${program} PROPERTY CROSSCOMPILING_EMULATOR ${command})
  gtest_discover_tests(${program} ${discovery})
  _tessarine_test_properties(${ARG_NAME} "${ARG_LABELS}" ${ARG_TIMEOUT} "${ARG_RESOURCE_LOCK}" "${ARG_SERIAL}")
  set_property(TARGET ${program} PROPERTY CROSSCOMPILING_EMULATOR)
  set_property(TARGET ${ARG_NAME} PROPERTY TESSARINE_TEST_COMMAND ${command} "$<TARGET_FILE:${program}>")
endfunction()

# Test files of one shared program are compiled in batches (unity sources that include several
# test files), which parse the headers and instantiate the templates that the files share once
# instead of once a file: a test object is mostly that. Off for a build that recompiles one test
# file at a time while working on it.
option(TESSARINE_TEST_BATCHES "Compile the test files of a shared test program in batches" ON)
set(TESSARINE_TEST_BATCH_SIZE 8 CACHE STRING "Test files in one batch of a shared test program")

# _tessarine_batch_test_parts(<program>)
# Gathers the parts of a shared program that compile alike (the same libraries, definitions,
# options, include folders and dependencies, set by the call or after it) and compiles the sources
# of each such group as unity batches in its first part; the other parts keep their targets (their
# cases, commands and usage requirements) around an empty file. A file's unnamed namespace is
# shared with the other files of its batch: two files defining the same name there fail to
# compile, and are renamed; nothing is merged silently.
function(_tessarine_batch_test_parts program)
  get_property(parts TARGET ${program} PROPERTY TESSARINE_TEST_PARTS)
  set(keys)
  foreach(part IN LISTS parts)
    set(key)
    foreach(property LINK_LIBRARIES COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES
                     COMPILE_FEATURES MANUALLY_ADDED_DEPENDENCIES)
      get_target_property(value ${part} ${property})
      string(APPEND key "${property}=${value};")
    endforeach()
    string(SHA1 key "${key}")
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
      set(group_${key})
    endif()
    list(APPEND group_${key} ${part})
  endforeach()
  set(empty "${PROJECT_BINARY_DIR}/test_part_in_batch.cpp")
  file(CONFIGURE OUTPUT "${empty}" CONTENT "// This test's files are compiled in a batch of its program.\n")
  foreach(key IN LISTS keys)
    list(LENGTH group_${key} count)
    if(count LESS 2)
      continue()
    endif()
    set(sources)
    foreach(part IN LISTS group_${key})
      get_target_property(own ${part} SOURCES)
      list(APPEND sources ${own})
    endforeach()
    list(SORT sources)
    list(GET group_${key} 0 first)
    foreach(part IN LISTS group_${key})
      if(part STREQUAL first)
        set_property(TARGET ${part} PROPERTY SOURCES ${sources})
        set_target_properties(${part} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSARINE_TEST_BATCH_SIZE})
        # GCC warns about a class in an unnamed namespace that a test class derives from when
        # the class is not in the main file, which each batched file no longer is.
        target_compile_options(${part} PRIVATE -Wno-subobject-linkage)
      else()
        set_property(TARGET ${part} PROPERTY SOURCES "${empty}")
        set_source_files_properties("${empty}" TARGET_DIRECTORY ${part} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# tessarine_check_test_programs()
# After every test folder: a test (label unit) that the test files sharing a program define no
# outside-visible inline function, variable or class member differently (the linker would keep
# one and the other file's tests would run it). Batches the programs' test files first.
function(tessarine_check_test_programs)
  get_property(programs GLOBAL PROPERTY TESSARINE_TEST_PROGRAMS)
  list(REMOVE_DUPLICATES programs)
  if(TESSARINE_TEST_BATCHES)
    foreach(program IN LISTS programs)
      _tessarine_batch_test_parts(${program})
    endforeach()
  endif()
  set(manifest)
  foreach(program IN LISTS programs)
    get_property(parts TARGET ${program} PROPERTY TESSARINE_TEST_PARTS)
    string(APPEND manifest "${program}")
    foreach(part IN LISTS parts)
      string(APPEND manifest "\t$<JOIN:$<TARGET_OBJECTS:${part}>,\t>")
    endforeach()
    string(APPEND manifest "\n")
  endforeach()
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/test-programs.txt" CONTENT "${manifest}")
  # In the sanitizer build the checks GCC adds to the same inline function differ from one file
  # to another (one copy tests the pointer's alignment, the other not), so sizes tell nothing
  # there; the plain build checks the same sources.
  if(TESSARINE_SANITIZE)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # About 3 s of processor time for the whole tree (the objects' symbol tables are read directly,
  # not listed by nm, which took ten times that and ran past this bound on a loaded machine);
  # the bound leaves a loaded machine's share of a core a hundredfold.
  add_test(NAME test_programs_shared_definitions
    COMMAND ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/tools/test-programs/check_shared_definitions.py"
            "${PROJECT_BINARY_DIR}/test-programs.txt")
  set_tests_properties(test_programs_shared_definitions PROPERTIES LABELS unit TIMEOUT 300)
endfunction()

# tessarine_check_library_batches()
# After every library: a test (label unit) that no two source files of one library define the same
# file-local name, as any two of them may share a batch (tools/library-batches/).
function(tessarine_check_library_batches)
  get_property(libraries GLOBAL PROPERTY TESSARINE_LIBRARIES)
  set(manifest)
  foreach(library IN LISTS libraries)
    get_target_property(folder ${library} SOURCE_DIR)
    string(APPEND manifest "${library}\t${folder}\t$<JOIN:$<TARGET_PROPERTY:${library},SOURCES>,\t>\n")
  endforeach()
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/library-sources.txt" CONTENT "${manifest}")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME library_batches_file_local_names
    COMMAND ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/tools/library-batches/check_file_local_names.py"
            "${PROJECT_BINARY_DIR}/library-sources.txt")
  set_tests_properties(library_batches_file_local_names PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# The environment travels in a file next to the program, read by the test main while the program
# loads: a list given to the discovered tests' ENVIRONMENT property is split apart on its way
# through the discovery, so only its first entry would arrive.
function(_tessarine_test_environment_file target)
  set(environment "TESSARINE_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "TESSARINE_BINARY_DIR=${PROJECT_BINARY_DIR}" ${ARGN})
  list(JOIN environment "\n" environment_text)
  file(GENERATE OUTPUT "$<TARGET_FILE:${target}>.env" CONTENT "${environment_text}\n")
endfunction()

# The discovery hands its PROPERTIES on as one flat list, which breaks a list value apart
# ("LABELS peer gui TIMEOUT ..." loses the timeout and the lock, so tests on one fixed address ran
# at once): the listed cases get their properties from a file of their own, read after the
# discovery's.
function(_tessarine_test_properties name labels timeout locks serial)
  set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  set(lock_text)
  if(locks)
    set(lock_text " RESOURCE_LOCK \"${locks}\"")
  endif()
  if(serial)
    string(APPEND lock_text " RUN_SERIAL TRUE")
  endif()
  file(WRITE "${properties_file}"
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\" TIMEOUT ${timeout}${lock_text})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
endfunction()

# tessarine_tests_per_file(PREFIX <name> LIBS ... [LABELS ...] [GUI] [EXCLUDE <file> ...])
# One tessarine_test per *_test.cpp in the current folder, named <prefix>_<stem> (a program of its
# own, or a part of the folder's shared program), so engineers adding tests to a shared folder
# never edit the same list. EXCLUDE names the test files the folder declares with a call of their
# own (another environment, a helper program).
function(tessarine_tests_per_file)
  cmake_parse_arguments(ARG "GUI" "PREFIX" "LIBS;LABELS;EXCLUDE" ${ARGN})
  set(gui)
  if(ARG_GUI)
    set(gui GUI)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(test IN LISTS tests)
    get_filename_component(name "${test}" NAME)
    if(name IN_LIST ARG_EXCLUDE)
      continue()
    endif()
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
    set_property(GLOBAL APPEND PROPERTY TESSARINE_FUZZ_INSTRUMENTED ${library})
  endforeach()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer,address)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY TESSARINE_FUZZ_TARGETS ${ARG_NAME})
endfunction()

# tessarine_fuzz_reuse_libraries(<main build tree>)
# In the fuzz tree, after every folder: each library that no fuzz target instruments is taken from
# the main build tree (plain code either way; the C++ ABI of both compilers is the same) instead of
# being compiled a second time. Its target keeps its name, usage requirements and dependencies and
# compiles one empty file; its code is the main tree's archive, linked first. Libraries the main
# tree has not built, and those built differently for the fuzz tree (target property
# TESSARINE_FUZZ_COMPILE), are compiled here as before.
function(tessarine_fuzz_reuse_libraries from)
  get_property(libraries GLOBAL PROPERTY TESSARINE_LIBRARIES)
  get_property(instrumented GLOBAL PROPERTY TESSARINE_FUZZ_INSTRUMENTED)
  set(empty "${PROJECT_BINARY_DIR}/library_from_main_tree.cpp")
  file(CONFIGURE OUTPUT "${empty}" CONTENT "// The library's code is the main build tree's archive.\n")
  foreach(library IN LISTS libraries)
    get_target_property(compile_here ${library} TESSARINE_FUZZ_COMPILE)
    if(library IN_LIST instrumented OR compile_here)
      continue()
    endif()
    get_target_property(folder ${library} BINARY_DIR)
    file(RELATIVE_PATH relative "${PROJECT_BINARY_DIR}" "${folder}")
    set(archive "${from}/${relative}/${CMAKE_STATIC_LIBRARY_PREFIX}${library}${CMAKE_STATIC_LIBRARY_SUFFIX}")
    if(NOT EXISTS "${archive}")
      continue()
    endif()
    set_property(TARGET ${library} PROPERTY SOURCES "${empty}")
    set_target_properties(${library} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
    get_target_property(interface ${library} INTERFACE_LINK_LIBRARIES)
    if(NOT interface)
      set(interface)
    endif()
    set_property(TARGET ${library} PROPERTY INTERFACE_LINK_LIBRARIES "${archive}" ${interface})
  endforeach()
endfunction()

# tessarine_fuzz_test(NAME <test> BINARY <path in the fuzz tree> CORPUS <folder>)
# Runs a fuzz target from the fuzz tree for 30 seconds (label slow); skipped when that tree has
# not built it.
function(tessarine_fuzz_test)
  cmake_parse_arguments(ARG "" "NAME;BINARY;CORPUS" "" ${ARGN})
  add_test(NAME ${ARG_NAME}
    COMMAND sh -c "[ -x \"$1\" ] || exit 77; work=$(mktemp -d); trap 'rm -rf \"$work\"' EXIT; \"$1\" -max_total_time=30 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \"$work\" \"$2\""
            sh "${ARG_BINARY}" "${ARG_CORPUS}")
  # A first run has no measured times: the cost starts these long ones first, so they do not
  # lengthen the end of a run.
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS slow SKIP_RETURN_CODE 77 TIMEOUT 120 COST 30)
endfunction()

# Adds every immediate sub-folder of the current source folder that has a CMakeLists.txt, in name
# order, except those named after EXCLUDE. Folders that only group libraries (platform/,
# HVFramework/, tests/...) call this, so a new library folder needs no edit of a shared file. The
# sub-folders' CMakeLists.txt are looked for again at each build, so a folder that comes or goes
# (a pull) configures again by itself, as an edited CMake file does: ./tools/run.sh configures only
# a build folder that is not configured yet. Anything else appearing here (a build folder) does not.
function(tessarine_add_all_subdirectories)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB lists CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  set(children)
  foreach(list_file IN LISTS lists)
    get_filename_component(child "${list_file}" DIRECTORY)
    list(APPEND children "${child}")
  endforeach()
  list(SORT children)
  foreach(child IN LISTS children)
    if(child IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    add_subdirectory("${child}")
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
