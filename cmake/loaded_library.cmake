# Configure-time facts about a library the program loads with dlopen when a command needs it,
# rather than links: nothing in the binary then names it, so the soname to load and the package's
# dependency on it are read here from the library the build found.
#
# kestrold_loaded_library(<VAR> <library file>) sets, in the caller's scope:
#   <VAR>_SONAME   the soname a program linked against the file would need (libssh.so.4);
#   <VAR>_PACKAGE  the Debian package that provides that soname (libssh-4), empty without dpkg;
#   <VAR>_DEPENDS  the dependency its shlibs file states for it (libssh-4 (>= 0.10.6)), or the
#                  package's name alone, empty without dpkg.

function(kestrold_loaded_library var file)
  if(NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "objdump (binutils) is needed to read the soname of ${file}")
  endif()
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE dump
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT dump MATCHES "\n +SONAME +([^ \n]+)")
    message(FATAL_ERROR "cannot read the soname of ${file}")
  endif()
  set(soname ${CMAKE_MATCH_1})
  set(package "")
  set(depends "")
  find_program(KESTROLD_DPKG_QUERY dpkg-query)
  mark_as_advanced(KESTROLD_DPKG_QUERY)
  if(KESTROLD_DPKG_QUERY)
    # "libssh-4:amd64: /usr/lib/x86_64-linux-gnu/libssh.so.4" among the lines: the owner of the
    # file whose name is the soname itself.
    execute_process(COMMAND ${KESTROLD_DPKG_QUERY} -S ${soname} OUTPUT_VARIABLE owners
                    RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0)
      string(REPLACE "\n" ";" owners "${owners}")
      foreach(line IN LISTS owners)
        if(line MATCHES "^([^:, ]+)(:[^:]+)?: .*/([^/]+)$" AND CMAKE_MATCH_3 STREQUAL soname)
          set(package ${CMAKE_MATCH_1})
          break()
        endif()
      endforeach()
    endif()
  endif()
  if(package)
    set(depends ${package})
    # The shlibs line "libssh 4 libssh-4 (>= 0.10.6)" is what dpkg-shlibdeps falls back on.
    string(REGEX MATCH "^(.+)\\.so\\.(.+)$" _ ${soname})
    set(name ${CMAKE_MATCH_1})
    set(version ${CMAKE_MATCH_2})
    execute_process(COMMAND ${KESTROLD_DPKG_QUERY} --control-show ${package} shlibs
                    OUTPUT_VARIABLE shlibs RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0)
      string(REPLACE "\n" ";" shlibs "${shlibs}")
      foreach(line IN LISTS shlibs)
        if(line MATCHES "^${name} ${version} (.+)$")
          set(depends ${CMAKE_MATCH_1})
          break()
        endif()
      endforeach()
    endif()
  endif()
  set(${var}_SONAME ${soname} PARENT_SCOPE)
  set(${var}_PACKAGE "${package}" PARENT_SCOPE)
  set(${var}_DEPENDS "${depends}" PARENT_SCOPE)
endfunction()

# kestrold_load_at_run_time(<target> <NAME> <library file>): <target>, which loads the library
# with dlopen, is given the defines KESTROLD_<NAME>_SONAME and KESTROLD_<NAME>_PACKAGE; the facts
# are left in the caller's scope as kestrold_loaded_library leaves them (KESTROLD_<NAME>_...),
# and the soname and the dependency are added to the lists KESTROLD_LOADED_SONAMES and
# KESTROLD_LOADED_DEPENDS there.
macro(kestrold_load_at_run_time target name file)
  kestrold_loaded_library(KESTROLD_${name} "${file}")
  target_compile_definitions(${target} PRIVATE
    KESTROLD_${name}_SONAME="${KESTROLD_${name}_SONAME}"
    KESTROLD_${name}_PACKAGE="${KESTROLD_${name}_PACKAGE}")
  list(APPEND KESTROLD_LOADED_SONAMES ${KESTROLD_${name}_SONAME})
  if(KESTROLD_${name}_DEPENDS)
    list(APPEND KESTROLD_LOADED_DEPENDS "${KESTROLD_${name}_DEPENDS}")
  endif()
endmacro()
