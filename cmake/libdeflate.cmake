# libdeflate, the one DEFLATE library besides zlib: the packer compresses
# with it (the launcher inflates with zlib alone, pieces included, so that
# the table and the one pass read a stream with the same decoder). One
# target, toravine_libdeflate, for the whole project.
#
# Windows: the static MinGW build that scripts/mingw-libdeflate.sh makes from
# Debian's source package, under TORAVINE_MINGW_DEPS. Host: pkg-config's
# libdeflate, or its static archive when the packer is linked statically.
if(TARGET toravine_libdeflate)
  return()
endif()

if(WIN32)
  set(TORAVINE_MINGW_DEPS "${CMAKE_SOURCE_DIR}/build/deps/mingw" CACHE PATH
      "Prefix of the MinGW builds of third-party libraries (include/, lib/)")
  set(libdeflate_header "${TORAVINE_MINGW_DEPS}/include/libdeflate.h")
  set(libdeflate_archive "${TORAVINE_MINGW_DEPS}/lib/libdeflate.a")
  if(NOT EXISTS "${libdeflate_header}" OR NOT EXISTS "${libdeflate_archive}")
    message(FATAL_ERROR "No MinGW libdeflate under ${TORAVINE_MINGW_DEPS} (include/libdeflate.h, lib/libdeflate.a): "
                        "run scripts/mingw-libdeflate.sh first, or set TORAVINE_MINGW_DEPS")
  endif()
  add_library(toravine_libdeflate STATIC IMPORTED GLOBAL)
  set_target_properties(toravine_libdeflate PROPERTIES
    IMPORTED_LOCATION "${libdeflate_archive}"
    INTERFACE_INCLUDE_DIRECTORIES "${TORAVINE_MINGW_DEPS}/include")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET GLOBAL libdeflate)
  add_library(toravine_libdeflate INTERFACE IMPORTED GLOBAL)
  if(TORAVINE_STATIC_PACKER)
    find_library(LIBDEFLATE_ARCHIVE NAMES libdeflate.a REQUIRED HINTS ${LIBDEFLATE_LIBRARY_DIRS})
    set_target_properties(toravine_libdeflate PROPERTIES
      INTERFACE_LINK_LIBRARIES "${LIBDEFLATE_ARCHIVE}"
      INTERFACE_INCLUDE_DIRECTORIES "${LIBDEFLATE_INCLUDE_DIRS}")
  else()
    set_target_properties(toravine_libdeflate PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::LIBDEFLATE)
  endif()
endif()
