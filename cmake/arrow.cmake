# Arrow C++ (with Parquet and ORC) for src/lake/ and the gateways.
#
# Debian 12 has no Arrow packages, so by default this uses the headers and
# shared libraries that the pyarrow wheel ships in the project's venv
# (scripts/setup installs it): <site-packages>/pyarrow/include and
# libarrow.so.<SO>, libparquet.so.<SO>, ... beside it. ORC support is part of
# libarrow itself in these wheels (arrow/adapters/orc/adapter.h); there is no
# separate liborc to link.
#
# A system Arrow found by find_package (ArrowConfig.cmake with Parquet and
# ORC) is preferred when present, as ARCHITECTURE.md asks; VQ9_ARROW_DIR
# points at another folder laid out like the wheel's pyarrow/.
#
# Defines the imported targets
#   vq9::arrow          libarrow (core, IPC, CSV, JSON, file systems, ORC)
#   vq9::parquet        libparquet (+ vq9::arrow)
#   vq9::arrow_compute, vq9::arrow_acero, vq9::arrow_dataset   when shipped
# and VQ9_ARROW_VERSION. Programs get an RPATH to the library folder, so
# they run without LD_LIBRARY_PATH.
#
# ABI: the manylinux_2_28 wheels are built with GCC's new libstdc++ ABI
# (_GLIBCXX_USE_CXX11_ABI=1, std::__cxx11::basic_string in the exported
# symbols), which is g++ 12's and clang's default on Debian; a configure-time
# link check below stops early with a clear message if that ever differs.

set(VQ9_ARROW_DIR "" CACHE PATH "Folder laid out like the pyarrow wheel (include/, libarrow.so.*); empty: the venv's pyarrow")
option(VQ9_ARROW_SYSTEM "Prefer a system Arrow C++ (find_package) over the pyarrow wheel" ON)

set(_vq9_arrow_libs arrow parquet arrow_compute arrow_acero arrow_dataset)

# --- A system Arrow (not on Debian 12; e.g. Apache's own .deb packages) ------
if(VQ9_ARROW_SYSTEM AND NOT VQ9_ARROW_DIR)
  find_package(Arrow CONFIG QUIET)
  if(Arrow_FOUND)
    find_package(Parquet CONFIG QUIET)
  endif()
  if(Arrow_FOUND AND Parquet_FOUND AND ARROW_ORC AND TARGET Arrow::arrow_shared AND TARGET Parquet::parquet_shared)
    add_library(vq9::arrow INTERFACE IMPORTED)
    target_link_libraries(vq9::arrow INTERFACE Arrow::arrow_shared)
    add_library(vq9::parquet INTERFACE IMPORTED)
    target_link_libraries(vq9::parquet INTERFACE Parquet::parquet_shared)
    foreach(_pair "ArrowCompute;arrow_compute" "ArrowAcero;arrow_acero" "ArrowDataset;arrow_dataset")
      list(GET _pair 0 _pkg)
      list(GET _pair 1 _lib)
      find_package(${_pkg} CONFIG QUIET)
      if(TARGET ${_pkg}::${_lib}_shared)
        add_library(vq9::${_lib} INTERFACE IMPORTED)
        target_link_libraries(vq9::${_lib} INTERFACE ${_pkg}::${_lib}_shared)
      endif()
    endforeach()
    set(VQ9_ARROW_VERSION ${Arrow_VERSION})
    message(STATUS "Arrow C++ ${VQ9_ARROW_VERSION}: system package (${Arrow_DIR})")
    return()
  endif()
endif()

# --- The pyarrow wheel -------------------------------------------------------
if(VQ9_ARROW_DIR)
  set(_pyarrow_dir "${VQ9_ARROW_DIR}")
else()
  # Locating the package does not import it (no pyarrow start-up cost).
  set(_pyarrow_dir "")
  if(EXISTS "${VQ9_VENV}/bin/python")
    execute_process(
      COMMAND "${VQ9_VENV}/bin/python" -c
              "import importlib.util, os; s = importlib.util.find_spec('pyarrow'); print(os.path.dirname(s.origin) if s else '')"
      OUTPUT_VARIABLE _pyarrow_dir OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _rc ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      set(_pyarrow_dir "")
    endif()
  endif()
  if(NOT _pyarrow_dir)
    file(GLOB _pyarrow_dir LIST_DIRECTORIES true "${VQ9_VENV}/lib/python3*/site-packages/pyarrow")
    list(SORT _pyarrow_dir)
    list(POP_BACK _pyarrow_dir _pyarrow_dir)
  endif()
endif()

set(_arrow_config_h "${_pyarrow_dir}/include/arrow/util/config.h")
if(NOT _pyarrow_dir OR NOT EXISTS "${_arrow_config_h}")
  message(FATAL_ERROR
    "Arrow C++ not found: no pyarrow package with C++ headers in the venv ${VQ9_VENV}.\n"
    "Run scripts/setup (it installs pyarrow into .venv), point VQ9_VENV or VQ9_ARROW_DIR elsewhere, "
    "or configure with -DVQ9_WITH_ARROW=OFF.")
endif()

# The libraries carry the SO version in their names (libarrow.so.2600); the
# wheel ships no unversioned libarrow.so, so the names are built from config.h.
file(STRINGS "${_arrow_config_h}" _so_line REGEX "^#define ARROW_SO_VERSION \"[0-9]+\"")
file(STRINGS "${_arrow_config_h}" _ver_line REGEX "^#define ARROW_VERSION_STRING \"[^\"]+\"")
string(REGEX REPLACE ".*\"([0-9]+)\".*" "\\1" _arrow_so "${_so_line}")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" VQ9_ARROW_VERSION "${_ver_line}")
file(STRINGS "${_arrow_config_h}" _orc_line REGEX "^#define ARROW_ORC$")
file(STRINGS "${_arrow_config_h}" _parquet_line REGEX "^#define ARROW_PARQUET$")
if(NOT _orc_line OR NOT _parquet_line)
  message(FATAL_ERROR "Arrow C++ in ${_pyarrow_dir} was built without Parquet or ORC support")
endif()

foreach(_lib IN LISTS _vq9_arrow_libs)
  set(_file "${_pyarrow_dir}/lib${_lib}.so.${_arrow_so}")
  if(NOT EXISTS "${_file}")
    if(_lib STREQUAL "arrow" OR _lib STREQUAL "parquet")
      message(FATAL_ERROR "Arrow C++: ${_file} is missing")
    endif()
    continue()
  endif()
  add_library(vq9::${_lib} SHARED IMPORTED)
  set_target_properties(vq9::${_lib} PROPERTIES
    IMPORTED_LOCATION "${_file}"
    IMPORTED_SONAME "lib${_lib}.so.${_arrow_so}"
    # Imported include folders are SYSTEM: Arrow's headers stay out of -Wall.
    INTERFACE_INCLUDE_DIRECTORIES "${_pyarrow_dir}/include"
    # Absolute RPATH for build-tree and installed programs alike; the wheel's
    # libraries find each other through their own RUNPATH $ORIGIN.
    INTERFACE_LINK_OPTIONS "LINKER:-rpath,${_pyarrow_dir}")
endforeach()
set_property(TARGET vq9::parquet APPEND PROPERTY INTERFACE_LINK_LIBRARIES vq9::arrow)
foreach(_lib arrow_compute arrow_acero arrow_dataset)
  if(TARGET vq9::${_lib})
    set_property(TARGET vq9::${_lib} APPEND PROPERTY INTERFACE_LINK_LIBRARIES vq9::arrow)
  endif()
endforeach()
if(TARGET vq9::arrow_dataset)
  set_property(TARGET vq9::arrow_dataset APPEND PROPERTY INTERFACE_LINK_LIBRARIES vq9::parquet)
  if(TARGET vq9::arrow_acero)
    set_property(TARGET vq9::arrow_dataset APPEND PROPERTY INTERFACE_LINK_LIBRARIES vq9::arrow_acero)
  endif()
endif()

# ABI guard: a std::string crosses the call, so a _GLIBCXX_USE_CXX11_ABI
# mismatch fails to link here rather than later in some program.
if(NOT DEFINED VQ9_ARROW_ABI_OK OR NOT VQ9_ARROW_ABI_DIR STREQUAL _pyarrow_dir)
  set(_probe_dir "${CMAKE_BINARY_DIR}/CMakeFiles/vq9_arrow_probe")
  file(WRITE "${_probe_dir}/probe.cpp" [=[
#include <arrow/api.h>
#include <arrow/adapters/orc/adapter.h>
#include <parquet/arrow/writer.h>
int main() {
  auto f = arrow::field(std::string("a"), arrow::int64());
  auto props = parquet::default_writer_properties();
  arrow::adapters::orc::WriteOptions orc;
  return f->ToString().empty() || !props || orc.batch_size == 0;
}
]=])
  try_compile(VQ9_ARROW_ABI_OK "${_probe_dir}/build"
    SOURCES "${_probe_dir}/probe.cpp"
    CXX_STANDARD 20
    LINK_LIBRARIES vq9::parquet
    OUTPUT_VARIABLE _probe_out)
  set(VQ9_ARROW_ABI_DIR "${_pyarrow_dir}" CACHE INTERNAL "")
  if(NOT VQ9_ARROW_ABI_OK)
    unset(VQ9_ARROW_ABI_OK CACHE)
    message(FATAL_ERROR
      "Arrow C++ in ${_pyarrow_dir} does not link with ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} "
      "(libstdc++ ABI mismatch or missing symbols?):\n${_probe_out}")
  endif()
endif()

message(STATUS "Arrow C++ ${VQ9_ARROW_VERSION}: pyarrow wheel (${_pyarrow_dir}, SO ${_arrow_so})")
