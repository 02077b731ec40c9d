# Reads not-under-wine.txt, the one list of tests that do not run under Wine:
# each line a gtest name pattern, then its reason. Gives the gtest filter that
# leaves them out (TAVREL_NOT_UNDER_WINE_FILTER) and tavrel_runs_under_wine(),
# which tells whether a test added by name is left out.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/not-under-wine.txt tavrel_wine_lines)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/not-under-wine.txt)
set(TAVREL_NOT_UNDER_WINE_PATTERNS "")
foreach(line IN LISTS tavrel_wine_lines)
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  if(NOT line MATCHES "^([^ \t]+)[ \t]+[^ \t]")
    message(FATAL_ERROR "not-under-wine.txt: a pattern needs its reason: ${line}")
  endif()
  list(APPEND TAVREL_NOT_UNDER_WINE_PATTERNS ${CMAKE_MATCH_1})
endforeach()
list(JOIN TAVREL_NOT_UNDER_WINE_PATTERNS ":" TAVREL_NOT_UNDER_WINE_FILTER)

# Disables the tests of this directory added by name (not gtest's) that the
# list names: ctest shows them as not run.
function(tavrel_disable_listed_tests)
  if(NOT WIN32)
    return()
  endif()
  get_property(names DIRECTORY PROPERTY TESTS)
  foreach(name IN LISTS names)
    tavrel_runs_under_wine(${name} runs)
    if(NOT runs)
      set_tests_properties(${name} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endfunction()

# Sets `out` to FALSE when `name` matches a pattern of the list.
function(tavrel_runs_under_wine name out)
  foreach(pattern IN LISTS TAVREL_NOT_UNDER_WINE_PATTERNS)
    string(REPLACE "." "\\." regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    if(name MATCHES "^${regex}$")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()
