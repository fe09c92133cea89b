# The velmor Python package: every extension module is built into one package folder in the
# build tree (build/<preset>/python/velmor), so tests import straight from the build, and all of
# them link the same shared libdrom libraries and one pybind11 type registry.

set(PYBIND11_FINDPYTHON ON)
find_package(Python 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
find_package(pybind11 CONFIG REQUIRED)

set(VELMOR_PYTHON_DIR ${PROJECT_BINARY_DIR}/python)
set(VELMOR_PACKAGE_DIR ${VELMOR_PYTHON_DIR}/velmor)

# velmor_add_module(<name> SOURCES ... DEPS ...): the extension module velmor.<name>.
function(velmor_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target velmor_${name})
  pybind11_add_module(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}
                                             LIBRARY_OUTPUT_DIRECTORY ${VELMOR_PACKAGE_DIR}
                                             INSTALL_RPATH "$ORIGIN")
  libdrom_set_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY VELMOR_MODULE_TARGETS ${target})
endfunction()
