# FindACE: the ACE library as the imported target ACE::ACE.
#
# Looked for, in this order:
#   1. ACE_ROOT (CMake variable or environment), ACE's own source-tree layout:
#      ACE_ROOT/ace/*.h with the library beside them in ACE_ROOT/ace or ACE_ROOT/lib;
#   2. an installed prefix (CMAKE_PREFIX_PATH, the system): include/ace, lib, bin;
#   3. pkg-config's ACE module.
# Release and debug names (ACE, ACEd, libACE) are both taken; on Windows the
# DLL is found too (ACE_DLL), for copying beside programs.
#
# Sets ACE_FOUND, ACE_INCLUDE_DIR, ACE_LIBRARY (and ACE_LIBRARY_DEBUG), ACE_DLL.

if(NOT ACE_ROOT AND DEFINED ENV{ACE_ROOT})
  set(ACE_ROOT "$ENV{ACE_ROOT}")
endif()

set(_ace_names ACE libACE)
set(_ace_debug_names ACEd libACEd)
if(ACE_ROOT)
  # A tree given by the user is taken as it is, also in a cross build.
  set(_ace_where HINTS "${ACE_ROOT}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(ACE_INCLUDE_DIR ace/ACE.h ${_ace_where} PATH_SUFFIXES . include)
  find_library(ACE_LIBRARY NAMES ${_ace_names} ${_ace_where} PATH_SUFFIXES ace lib)
  find_library(ACE_LIBRARY_DEBUG NAMES ${_ace_debug_names} ${_ace_where} PATH_SUFFIXES ace lib)
else()
  find_path(ACE_INCLUDE_DIR ace/ACE.h)
  find_library(ACE_LIBRARY NAMES ${_ace_names})
  find_library(ACE_LIBRARY_DEBUG NAMES ${_ace_debug_names})
  if(NOT ACE_INCLUDE_DIR OR NOT ACE_LIBRARY)
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(PC_ACE QUIET ACE)
      find_path(ACE_INCLUDE_DIR ace/ACE.h HINTS ${PC_ACE_INCLUDE_DIRS})
      find_library(ACE_LIBRARY NAMES ${_ace_names} HINTS ${PC_ACE_LIBRARY_DIRS})
    endif()
  endif()
endif()

if(WIN32 AND ACE_LIBRARY)
  get_filename_component(_ace_libdir "${ACE_LIBRARY}" DIRECTORY)
  find_file(ACE_DLL NAMES libACE.dll ACE.dll
            HINTS "${_ace_libdir}" "${_ace_libdir}/../bin" ${ACE_ROOT} PATH_SUFFIXES ace bin
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(ACE REQUIRED_VARS ACE_LIBRARY ACE_INCLUDE_DIR)

if(ACE_FOUND AND NOT TARGET ACE::ACE)
  if(WIN32)
    add_library(ACE::ACE SHARED IMPORTED)
    set_target_properties(ACE::ACE PROPERTIES IMPORTED_IMPLIB "${ACE_LIBRARY}")
    if(ACE_DLL)
      set_target_properties(ACE::ACE PROPERTIES IMPORTED_LOCATION "${ACE_DLL}")
    endif()
    if(ACE_LIBRARY_DEBUG)
      set_target_properties(ACE::ACE PROPERTIES IMPORTED_IMPLIB_DEBUG "${ACE_LIBRARY_DEBUG}")
    endif()
  else()
    add_library(ACE::ACE UNKNOWN IMPORTED)
    set_target_properties(ACE::ACE PROPERTIES IMPORTED_LOCATION "${ACE_LIBRARY}")
    if(ACE_LIBRARY_DEBUG)
      set_target_properties(ACE::ACE PROPERTIES IMPORTED_LOCATION_DEBUG "${ACE_LIBRARY_DEBUG}")
    endif()
  endif()
  set_target_properties(ACE::ACE PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ACE_INCLUDE_DIR}")
  if(MINGW)
    # ACE's MinGW build uses the thread-safe runtime; its users must too.
    set_property(TARGET ACE::ACE PROPERTY INTERFACE_LINK_OPTIONS -mthreads)
  endif()
endif()
mark_as_advanced(ACE_INCLUDE_DIR ACE_LIBRARY ACE_LIBRARY_DEBUG ACE_DLL)
