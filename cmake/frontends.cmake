# The web front-ends: `npm ci` from the committed lock file, then one Vite
# build per app into apps/<app>/frontend/dist, which the services serve.
# Rebuilt when a front-end source changes; part of `all`.
find_program(NPM_EXECUTABLE npm)
if(NOT NPM_EXECUTABLE)
  message(STATUS "npm not found: the web front-ends are not built")
  return()
endif()

set(web_stamp ${CMAKE_BINARY_DIR}/web-npm-ci.stamp)
add_custom_command(
  OUTPUT ${web_stamp}
  COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${web_stamp}
  DEPENDS ${CMAKE_SOURCE_DIR}/package-lock.json ${CMAKE_SOURCE_DIR}/package.json
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Installing the front-ends' npm packages"
  VERBATIM)

file(GLOB_RECURSE web_ui_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/ui/src/*)
set(frontend_outputs)
foreach(app builder operator)
  set(dir ${CMAKE_SOURCE_DIR}/apps/${app}/frontend)
  file(GLOB_RECURSE app_srcs CONFIGURE_DEPENDS ${dir}/src/*)
  set(out ${dir}/dist/index.html)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${NPM_EXECUTABLE} run build --silent
    DEPENDS ${web_stamp} ${web_ui_srcs} ${app_srcs} ${dir}/index.html ${dir}/vite.config.ts ${dir}/package.json
    WORKING_DIRECTORY ${dir}
    COMMENT "Building the ${app} front-end"
    VERBATIM)
  list(APPEND frontend_outputs ${out})
endforeach()
add_custom_target(frontends ALL DEPENDS ${frontend_outputs})

if(NALTO_BUILD_TESTS)
  # Labelled "web": `ctest -LE web` leaves them out of a quick run.
  add_test(NAME web_unit COMMAND npx vitest run WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set(web_tests web_unit)
  foreach(suite builder operator webkit)
    file(GLOB specs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/web/${suite}/*.spec.ts)
    if(specs)
      # Each suite writes its own output folder (Playwright empties it at the
      # start), and each suite runs alone: a browser beside the C++ suites on
      # two cores starves both.
      add_test(NAME web_e2e_${suite}
               COMMAND npx playwright test tests/web/${suite} --output=test-results/${suite}
               WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
      set_tests_properties(web_e2e_${suite} PROPERTIES RUN_SERIAL TRUE)
      list(APPEND web_tests web_e2e_${suite})
    endif()
  endforeach()
  set_tests_properties(${web_tests} PROPERTIES
    LABELS web TIMEOUT 900
    ENVIRONMENT "NALTO_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endif()
