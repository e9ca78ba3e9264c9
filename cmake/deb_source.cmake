# Libraries built from Debian source packages, for the Windows builds that Debian ships no
# mingw build of. scripts/setup.sh fetches each package with apt-get source into
# third_party/src/ (git ignores it), recording its version in <package>.version; nothing is
# downloaded at build time.

# ixo_deb_source(VAR PACKAGE VERSION TREE): VAR is the unpacked source tree TREE of PACKAGE
# at VERSION.
function(ixo_deb_source var package version tree)
  set(dir "${PROJECT_SOURCE_DIR}/third_party/src/${tree}")
  set(stamp "${PROJECT_SOURCE_DIR}/third_party/src/${package}.version")
  set(found "")
  if(EXISTS "${stamp}")
    file(STRINGS "${stamp}" found LIMIT_COUNT 1)
  endif()
  if(NOT IS_DIRECTORY "${dir}" OR NOT found STREQUAL version)
    message(FATAL_ERROR "The Debian source package ${package} ${version} is missing from ${dir}: "
                        "run scripts/setup.sh (as root) first")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${stamp}")
  set(${var} "${dir}" PARENT_SCOPE)
endfunction()

# ixo_add_divsufsort(): the static library `divsufsort` (32-bit indexes, as Debian's
# libdivsufsort-dev), with its generated headers; only the library, no programs.
function(ixo_add_divsufsort)
  ixo_deb_source(src libdivsufsort 2.0.1-5 libdivsufsort-2.0.1)
  set(gen "${CMAKE_BINARY_DIR}/third_party/libdivsufsort")
  # The values its own configure checks find on every mingw-w64 and glibc target.
  set(PROJECT_VERSION_FULL "2.0.1")
  foreach(h INTTYPES_H STDDEF_H STDINT_H STDLIB_H STRING_H MEMORY_H SYS_TYPES_H)
    set(HAVE_${h} 1)
  endforeach()
  set(INLINE inline)
  set(INCFILE "#include <inttypes.h>")
  set(DIVSUFSORT_IMPORT "")
  set(DIVSUFSORT_EXPORT "")
  set(SAUCHAR_TYPE uint8_t)
  set(SAINT32_TYPE int32_t)
  set(SAINT_PRId PRId32)
  set(SAINDEX_TYPE int32_t)
  set(SAINDEX_PRId PRId32)
  set(W64BIT "")
  configure_file("${src}/include/config.h.cmake" "${gen}/config.h")
  configure_file("${src}/include/divsufsort.h.cmake" "${gen}/divsufsort.h" @ONLY)
  add_library(divsufsort STATIC
    "${src}/lib/divsufsort.c" "${src}/lib/sssort.c" "${src}/lib/trsort.c" "${src}/lib/utils.c")
  target_compile_definitions(divsufsort PRIVATE HAVE_CONFIG_H=1)
  target_include_directories(divsufsort PUBLIC "${gen}" PRIVATE "${src}/include")
  # Its code as Debian ships it: warnings are not ours to fix.
  target_compile_options(divsufsort PRIVATE -w)
endfunction()
