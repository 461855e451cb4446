# The build date the program shows ("Sep 06, 2026 11:14 AM", UTC). It follows the sources, not
# the clock, so configuring again builds nothing new. Taken from, in this order:
# 1. SOURCE_DATE_EPOCH in the environment (what a package build sets);
# 2. the date of the checked-out commit, when the source folder is a git work tree of its own
#    (a tree with uncommitted changes shows its commit's date);
# 3. cmake/source-date, which `git archive` fills with the commit's date (export-subst in
#    .gitattributes): a release tarball;
# 4. the newest modification time of the source files (a copy without any of the above).
# Sets MURMUR_BUILD_EPOCH and MURMUR_BUILD_DATE. A new commit re-runs the configuration.
function(murmur_source_epoch out)
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(${out} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  find_package(Git QUIET)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE top
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${CMAKE_SOURCE_DIR}" src)
    endif()
    if(rc EQUAL 0 AND top STREQUAL src)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE epoch
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
      if(rc EQUAL 0 AND epoch MATCHES "^[0-9]+$")
        # Configure again when HEAD moves (a commit, a checkout): HEAD names the branch, the
        # branch's ref file (or packed-refs) holds the commit, HEAD's log records every move.
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --symbolic-full-name HEAD
                        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE branch
                        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        foreach(ref HEAD ${branch} logs/HEAD packed-refs)
          execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${ref}
                          WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE path
                          OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
          if(path AND NOT IS_ABSOLUTE "${path}")
            set(path "${CMAKE_SOURCE_DIR}/${path}")
          endif()
          if(path AND EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
            set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
          endif()
        endforeach()
        set(${out} "${epoch}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/source-date)
    file(READ ${CMAKE_SOURCE_DIR}/cmake/source-date epoch)
    string(STRIP "${epoch}" epoch)
    if(epoch MATCHES "^[0-9]+$")
      set(${out} "${epoch}" PARENT_SCOPE)
      return()
    endif()
  endif()
  file(GLOB_RECURSE sources ${CMAKE_SOURCE_DIR}/src/* ${CMAKE_SOURCE_DIR}/libs/*
       ${CMAKE_SOURCE_DIR}/frontend/src/* ${CMAKE_SOURCE_DIR}/CMakeLists.txt)
  set(newest 0)
  foreach(f IN LISTS sources)
    file(TIMESTAMP "${f}" t "%s" UTC)
    if(t GREATER newest)
      set(newest ${t})
    endif()
  endforeach()
  set(${out} "${newest}" PARENT_SCOPE)
endfunction()

murmur_source_epoch(MURMUR_BUILD_EPOCH)
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set; it has no AM/PM field.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(_murmur_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
endif()
set(ENV{SOURCE_DATE_EPOCH} ${MURMUR_BUILD_EPOCH})
string(TIMESTAMP _murmur_hour "%H" UTC)
if(_murmur_hour LESS 12)
  set(_murmur_ampm AM)
else()
  set(_murmur_ampm PM)
endif()
string(TIMESTAMP MURMUR_BUILD_DATE "%b %d, %Y %I:%M ${_murmur_ampm}" UTC)
if(DEFINED _murmur_saved_epoch)
  set(ENV{SOURCE_DATE_EPOCH} "${_murmur_saved_epoch}")
else()
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
