# Adds every immediate sub-folder of DIR that holds a CMakeLists.txt, in sorted order.
function(murmur_add_module_dirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# Every test's time limit. It is a hang guard, not a check: no test waits for a stretch of time,
# each waits on the event it checks, so a passing test only takes longer on a slower or busier
# machine. On two cores kept busy beside several other suites (scripts/stress) the longest ones
# take some 20 times their quiet time, over two minutes: the guard sits well above that, so that
# only a test that never ends meets it.
set(MURMUR_TEST_HANG_LIMIT 600)

# What one test of the real program costs CTest's scheduler: the program, its web process and
# the display and bus it talks to keep more than one core busy while it starts. Declared as the
# tests' PROCESSORS, so that `ctest -j N` runs at most N / 2 of them at once instead of N
# starting together and starving each other (and everything beside them) on a busy machine.
set(MURMUR_PROGRAM_TEST_PROCESSORS 2)

# murmur_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [ENV <k=v...>]
#                 [SERIAL] [PROGRAM])
# SERIAL: the tests run alone (e.g. they send key events to whatever window has the focus).
# PROGRAM: each test starts the real program (or several processes of that weight): it counts as
# MURMUR_PROGRAM_TEST_PROCESSORS of CTest's -j.
# Builds one GoogleTest executable and registers its tests with CTest.
function(murmur_add_test name)
  cmake_parse_arguments(T "SERIAL;PROGRAM" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} murmurline_testing GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${MURMUR_TEST_HANG_LIMIT})
  # List-valued properties (ENVIRONMENT, LABELS) do not survive gtest_discover_tests'
  # generated script, so they are set by a CTest include file that runs after the
  # discovered tests (and their ${name}_TESTS list) are known.
  set(env ${MURMUR_TEST_ENV} ${T_ENV})
  set(props "ENVIRONMENT [==[${env}]==]")
  if(T_LABELS)
    string(APPEND props " LABELS [==[${T_LABELS}]==]")
  endif()
  if(T_SERIAL)
    string(APPEND props " RUN_SERIAL TRUE")
  endif()
  if(T_PROGRAM)
    string(APPEND props " PROCESSORS ${MURMUR_PROGRAM_TEST_PROCESSORS}")
  endif()
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(GENERATE OUTPUT ${props_file} CONTENT
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# murmur_test_models(<group> <script>)
# Writes the tiny ONNX stand-ins of one test group at build time: runs
# `/usr/bin/python3 <script> <build>/test-models/<group>` whenever the script or
# scripts/test-models/tmlib.py changes. Target `test_models_<group>` is part of `all`;
# tests find the files with testing::test_models_dir("<group>").
# See scripts/test-models/README.md.
set(MURMUR_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with the onnx package (Debian's)")
function(murmur_test_models group script)
  set(out ${CMAKE_BINARY_DIR}/test-models/${group})
  set(stamp ${out}/.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${MURMUR_PYTHON} ${script} ${out}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${script} ${CMAKE_SOURCE_DIR}/scripts/test-models/tmlib.py
    COMMENT "Writing test models (${group})"
    VERBATIM)
  add_custom_target(test_models_${group} ALL DEPENDS ${stamp})
endfunction()

# murmur_add_webdriver_test(<name> SCRIPT <file.py> [DEPENDS <targets...>] [ENV <k=v...>]
#                           [LABELS <labels...>])
# A Python (standard library) test that drives a real window through WebKitWebDriver with
# scripts/webdriver/murmur_webdriver.py (on PYTHONPATH). Runs under the desktop session of
# scripts/run-tests; label "desktop" is added, and it counts as MURMUR_PROGRAM_TEST_PROCESSORS
# of CTest's -j (the program, its web process and the driver). ENV may use generator expressions
# (e.g. MURMURLINE_BINARY=$<TARGET_FILE:murmurline>).
function(murmur_add_webdriver_test name)
  cmake_parse_arguments(T "" "SCRIPT" "DEPENDS;ENV;LABELS" ${ARGN})
  # A test that hangs writes every thread's stack shortly before the hang guard ends it, so that
  # its log says where it waited (the driver module arms this; progress lines go out unbuffered).
  math(EXPR dump_after "${MURMUR_TEST_HANG_LIMIT} - 30")
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${T_SCRIPT})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${MURMUR_TEST_HANG_LIMIT}
    PROCESSORS ${MURMUR_PROGRAM_TEST_PROCESSORS}
    LABELS "desktop;${T_LABELS}"
    ENVIRONMENT "${MURMUR_TEST_ENV};PYTHONPATH=${PROJECT_SOURCE_DIR}/scripts/webdriver;PYTHONDONTWRITEBYTECODE=1;PYTHONUNBUFFERED=1;MURMUR_HANG_DUMP_AFTER=${dump_after};${T_ENV}")
endfunction()
