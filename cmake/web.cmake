# The web front end inside the program: apps/web is built with npm (when
# KORVANEL_BUILD_WEB is ON and apps/web/package.json exists; its build first
# generates the editors' copy of the document tables with our compiler) and its dist
# folder is compressed into a sorted raw-deflate asset table by our own host
# tool. Without the front end the table is empty and the server answers 503.
#
# In script mode (cmake -P) this file runs the npm build itself.

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT EXISTS "${WEB_DIR}/node_modules")
    if(EXISTS "${WEB_DIR}/package-lock.json")
      set(install_args ci --no-audit --no-fund)
    else()
      set(install_args install --no-audit --no-fund)
    endif()
    execute_process(COMMAND "${NPM}" ${install_args} WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm ${install_args} failed in ${WEB_DIR}")
    endif()
  endif()
  execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm run build failed in ${WEB_DIR}")
  endif()
  # The generated document rules also take defaults, bounds and lists from
  # the feature headers the tables include. The generator's compile listed
  # every file it read; the same list, under the stamp's name, lets the build
  # tool rebuild the front end when any of them changes.
  set(rules_depfile "${WEB_DIR}/node_modules/.cache/korvanel-document-rules/document-rules.d")
  if(DEFINED STAMP_DEPFILE AND EXISTS "${rules_depfile}")
    file(READ "${rules_depfile}" rule)
    string(FIND "${rule}" ":" colon)
    math(EXPR colon "${colon} + 1")
    string(SUBSTRING "${rule}" ${colon} -1 prerequisites)
    file(WRITE "${STAMP_DEPFILE}" "${STAMP}:${prerequisites}")
  endif()
  return()
endif()

set(KORVANEL_WEB_CMAKE "${CMAKE_CURRENT_LIST_FILE}")

add_executable(korvanel_embed_assets ${PROJECT_SOURCE_DIR}/src/server/tools/embed_assets.cpp)
target_link_libraries(korvanel_embed_assets PRIVATE ZLIB::ZLIB)

set(KORVANEL_WEB_DIR ${PROJECT_SOURCE_DIR}/apps/web)
if(KORVANEL_BUILD_WEB AND EXISTS ${KORVANEL_WEB_DIR}/package.json)
  find_program(KORVANEL_NPM npm REQUIRED)
  file(GLOB_RECURSE web_inputs CONFIGURE_DEPENDS
    ${KORVANEL_WEB_DIR}/src/*
    ${KORVANEL_WEB_DIR}/public/*)
  file(GLOB web_top_inputs CONFIGURE_DEPENDS
    ${KORVANEL_WEB_DIR}/*.json
    ${KORVANEL_WEB_DIR}/*.js
    ${KORVANEL_WEB_DIR}/*.mjs
    ${KORVANEL_WEB_DIR}/*.ts
    ${KORVANEL_WEB_DIR}/*.html
    ${KORVANEL_WEB_DIR}/scripts/*)
  # The front end's copy of the document tables and refusal lists is
  # generated from these (apps/web/scripts/document-rules.mjs), so a changed
  # bound or sentence rebuilds it. The reduction rule's defaults live in its
  # record's header.
  file(GLOB_RECURSE web_table_inputs CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/*_table.h
    ${PROJECT_SOURCE_DIR}/src/*/refusals.h)
  list(APPEND web_table_inputs
    ${PROJECT_SOURCE_DIR}/src/engine_records/timer_rules.h
    ${PROJECT_SOURCE_DIR}/src/main/tools/document_rules_ts.cpp)
  set(web_stamp ${CMAKE_CURRENT_BINARY_DIR}/web-build.stamp)
  add_custom_command(
    OUTPUT ${web_stamp}
    COMMAND ${CMAKE_COMMAND} -E env CXX=${CMAKE_CXX_COMPILER}
      ${CMAKE_COMMAND} -DNPM=${KORVANEL_NPM} -DWEB_DIR=${KORVANEL_WEB_DIR}
        -DSTAMP=${web_stamp} -DSTAMP_DEPFILE=${web_stamp}.d -P ${KORVANEL_WEB_CMAKE}
    COMMAND ${CMAKE_COMMAND} -E touch ${web_stamp}
    DEPENDS ${web_inputs} ${web_top_inputs} ${web_table_inputs}
    DEPFILE ${web_stamp}.d
    COMMENT "Building the web front end with npm"
    VERBATIM)
  korvanel_embed_folder(korvanel_web_assets ${KORVANEL_WEB_DIR}/dist DEPENDS ${web_stamp})
else()
  korvanel_embed_folder(korvanel_web_assets ${CMAKE_CURRENT_BINARY_DIR}/no-web-front-end)
endif()

add_library(korvanel_web_assets STATIC ${korvanel_web_assets_SOURCE})
target_link_libraries(korvanel_web_assets PRIVATE korvanel_options)
