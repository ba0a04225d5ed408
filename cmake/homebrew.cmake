# Homebrew's prefixes, for the build on macOS. Keg-only formulae (icu4c, and
# curl and openssl@3, which macOS also provides) are not linked into
# Homebrew's own prefix, so neither find_package nor pkg-config would find them
# without an exported variable.
#
#   homebrew_prefixes(icu4c curl openssl@3)
#
# asks `brew --prefix` for Homebrew's prefix and for the prefix of each formula
# named, and puts each one that exists first on CMAKE_PREFIX_PATH (for
# find_package and find_library) and its lib/pkgconfig first on
# PKG_CONFIG_PATH (for pkg_check_modules, so call it before them). Without
# brew it changes nothing.
function(homebrew_prefixes)
  find_program(HOMEBREW_BREW brew HINTS /opt/homebrew/bin /usr/local/bin)
  if(NOT HOMEBREW_BREW)
    message(STATUS "Homebrew: brew not found, its prefixes are not searched")
    return()
  endif()
  set(prefixes)
  # The formulae first, then Homebrew's own prefix (no formula named).
  foreach(formula ${ARGN} "")
    set(args --prefix)
    if(formula)
      list(APPEND args ${formula})
    endif()
    execute_process(COMMAND ${HOMEBREW_BREW} ${args} OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND IS_DIRECTORY "${prefix}")
      list(APPEND prefixes "${prefix}")
    endif()
  endforeach()
  set(pkg_paths)
  foreach(prefix ${prefixes})
    list(APPEND pkg_paths "${prefix}/lib/pkgconfig")
  endforeach()
  if(DEFINED ENV{PKG_CONFIG_PATH} AND NOT "$ENV{PKG_CONFIG_PATH}" STREQUAL "")
    list(APPEND pkg_paths "$ENV{PKG_CONFIG_PATH}")
  endif()
  string(REPLACE ";" ":" pkg_paths "${pkg_paths}")
  set(ENV{PKG_CONFIG_PATH} "${pkg_paths}")
  set(CMAKE_PREFIX_PATH ${prefixes} ${CMAKE_PREFIX_PATH} PARENT_SCOPE)
  message(STATUS "Homebrew prefixes: ${prefixes}")
endfunction()
