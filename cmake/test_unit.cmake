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
