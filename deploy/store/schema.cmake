# Writes the store's schema.sql: the parts (schema/NN-*.sql) in their order,
# each release's upgrade (upgrade/RELEASE.sql) run where the store is of an
# earlier one, its lines after "-- Once this release's objects are made:"
# once the parts have run. The store is marked with the last upgrade's release.
#   cmake -DSOURCE=deploy/store -DOUT=schema.sql -P schema.cmake
file(GLOB parts "${SOURCE}/schema/[0-9][0-9]-*.sql")
file(GLOB upgrades "${SOURCE}/upgrade/*.sql")
list(SORT parts)
list(SORT upgrades COMPARE NATURAL)
if(NOT parts OR NOT upgrades)
  message(FATAL_ERROR "no parts or no upgrades in ${SOURCE}")
endif()

set(PARTS "")
foreach(part IN LISTS parts)
  get_filename_component(name "${part}" NAME)
  file(READ "${part}" text)
  string(APPEND PARTS "\n-- ${name}\n\n${text}")
endforeach()

set(UPGRADES_BEFORE "")
set(UPGRADES_AFTER "")
set(marker "-- Once this release's objects are made:\n")
foreach(upgrade IN LISTS upgrades)
  get_filename_component(STORE_RELEASE "${upgrade}" NAME)
  string(REGEX REPLACE "\\.sql$" "" STORE_RELEASE "${STORE_RELEASE}")
  if(NOT STORE_RELEASE MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "${upgrade}: an upgrade is named by the release it makes (1.3.0.sql)")
  endif()
  string(REPLACE "." "_" flag "upgrade_${STORE_RELEASE}")
  string(REPLACE "." "," array "${STORE_RELEASE}")
  file(READ "${upgrade}" text)
  string(FIND "${text}" "${marker}" at)
  if(at EQUAL -1)
    set(before "${text}")
    set(after "")
  else()
    string(SUBSTRING "${text}" 0 ${at} before)
    string(LENGTH "${marker}" skip)
    math(EXPR at "${at} + ${skip}")
    string(SUBSTRING "${text}" ${at} -1 after)
  endif()
  string(APPEND UPGRADES_BEFORE
    "\n-- To ${STORE_RELEASE}, a store of an earlier release (upgrade/${STORE_RELEASE}.sql).\n"
    "SELECT EXISTS (SELECT FROM store_release WHERE string_to_array (release, '.')::int[] < '{${array}}') AS ${flag} \\gset\n"
    "\\if :${flag}\n${before}\\endif\n")
  if(NOT after STREQUAL "")
    string(APPEND UPGRADES_AFTER "\n-- To ${STORE_RELEASE}, once its objects are made.\n\\if :${flag}\n${after}\\endif\n")
  endif()
endforeach()

configure_file("${SOURCE}/schema.sql.in" "${OUT}" @ONLY)
