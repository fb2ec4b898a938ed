# One unit of the C++ test binary: the test files SOURCES compiled together,
# each inside a namespace of its own, so that the helpers of different files
# (their anonymous namespaces included) never meet. Every header the files
# include is included first, at file scope, so a file's own includes find it
# already read. Inside a file's namespace, `dravik` names a namespace that
# sees the engine's, so the file's `namespace dravik { ... }` blocks and its
# `dravik::` names keep working. The unit is written at configure time (and
# only when its text changes); a change to any of its files re-runs the
# configuration, so the included headers stay those the files name.
function(dravik_write_test_unit out)
  set(includes "")
  set(body "")
  foreach(src IN LISTS ARGN)
    file(STRINGS "${src}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      if(NOT line IN_LIST includes)
        list(APPEND includes "${line}")
      endif()
    endforeach()
    get_filename_component(name "${src}" NAME_WE)
    string(MAKE_C_IDENTIFIER "${name}" name)
    string(APPEND body
      "namespace dravik_unit_${name} {\n"
      "namespace dravik {\nusing namespace ::dravik;\n}\n"
      "using namespace ::dravik;\n"
      "#include \"${src}\"\n"
      "}  // namespace dravik_unit_${name}\n")
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src}")
  endforeach()
  list(JOIN includes "\n" includes)
  file(CONFIGURE OUTPUT "${out}"
       CONTENT "// Written by cmake/test_unit.cmake; do not edit.\n${includes}\n\n${body}" @ONLY)
endfunction()

# The files SOURCES in order, SIZE to a unit (the last unit takes what is
# left), written as test_units/PREFIX_N.cpp under the build directory; the
# units are appended to the list named OUT.
function(dravik_write_test_units out prefix size)
  set(units ${${out}})
  set(group "")
  set(n 0)
  list(LENGTH ARGN count)
  set(at 0)
  foreach(src IN LISTS ARGN)
    math(EXPR at "${at} + 1")
    list(APPEND group ${src})
    list(LENGTH group group_size)
    if(group_size GREATER_EQUAL size OR at EQUAL count)
      set(unit ${CMAKE_BINARY_DIR}/test_units/${prefix}_${n}.cpp)
      dravik_write_test_unit(${unit} ${group})
      list(APPEND units ${unit})
      set(group "")
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  set(${out} ${units} PARENT_SCOPE)
endfunction()
