# The host framework's CMake package: TolmCommon::TolmCommon, with ACE.
include(CMakeFindDependencyMacro)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
find_dependency(Threads)
find_dependency(ACE)
include(${CMAKE_CURRENT_LIST_DIR}/TolmCommonTargets.cmake)
