# lumivex_public_names(<var>): the names include/ declares with LUMIVEX_API
# (functions and data), read from the headers. A header change reconfigures.
function(lumivex_public_names var)
  file(GLOB headers ${PROJECT_SOURCE_DIR}/include/*.h)
  set(names)
  foreach(header IN LISTS headers)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
    file(READ ${header} text)
    # Square brackets would upset CMake's lists: an array's "[" counts as "(".
    string(REPLACE "[" "(" text "${text}")
    string(REPLACE "]" ")" text "${text}")
    # A declaration runs from LUMIVEX_API to the first "(": its last word is the
    # name.
    string(REGEX MATCHALL "LUMIVEX_API[^;({]*[(]" decls "${text}")
    foreach(decl IN LISTS decls)
      if(decl MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t\r\n]*[(]$")
        list(APPEND names ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(FILTER names EXCLUDE REGEX "^__")
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${var} ${names} PARENT_SCOPE)
endfunction()
