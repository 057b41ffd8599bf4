# The installed layout and the Debian package.
#
# Everything an app needs lies in one folder, lib/nalto-workflows/: both
# executables, the window module they open from their own folder, and the
# built front-ends in the resource folders the apps look for beside their
# executable (builder_frontend_dist, frontend_dist). bin/ holds relative
# links to the two executables, so an app started from the PATH or from a
# launcher finds its folder through /proc/self/exe, also when the package is
# unpacked under another root. The launchers, icons and AppStream files go
# where the desktop looks for them.
#
#   cmake --install <build> --prefix /usr       # or: cpack -G DEB (scripts/package.sh)
include(GNUInstallDirs)

set(NALTO_APP_DIR lib/nalto-workflows)
set(NALTO_PACKAGE_VERSION ${PROJECT_VERSION})
set(NALTO_BUILDER_ID com.nalto.WorkflowBuilder)
set(NALTO_OPERATOR_ID com.nalto.WorkflowOperator)

# `--version` prints the package's version.
target_compile_definitions(workflow-builder PRIVATE NALTO_VERSION="${NALTO_PACKAGE_VERSION}")
target_compile_definitions(workflow-operator PRIVATE NALTO_VERSION="${NALTO_PACKAGE_VERSION}")

install(TARGETS workflow-builder workflow-operator RUNTIME DESTINATION ${NALTO_APP_DIR})
if(TARGET nalto_window_gtk)
  install(TARGETS nalto_window_gtk LIBRARY DESTINATION ${NALTO_APP_DIR})
endif()

# The front-ends are installed as they were last built; `frontends` builds
# them (part of `all` when npm is found).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/apps/builder/frontend/dist/
        DESTINATION ${NALTO_APP_DIR}/builder_frontend_dist OPTIONAL)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/apps/operator/frontend/dist/
        DESTINATION ${NALTO_APP_DIR}/frontend_dist OPTIONAL)

set(link_dir ${CMAKE_BINARY_DIR}/packaging/bin)
file(MAKE_DIRECTORY ${link_dir})
foreach(exe workflow-builder workflow-operator)
  file(CREATE_LINK ../${NALTO_APP_DIR}/${exe} ${link_dir}/${exe} SYMBOLIC)
  install(FILES ${link_dir}/${exe} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

set(desk ${CMAKE_SOURCE_DIR}/packaging)
foreach(id ${NALTO_BUILDER_ID} ${NALTO_OPERATOR_ID})
  install(FILES ${desk}/${id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${desk}/${id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${desk}/icons/${id}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endforeach()

# Debian wants the copyright file and a compressed changelog in the
# package's documentation folder.
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/nalto-workflows)
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND gzip -9 -n -c ${desk}/changelog > ${changelog_gz}
  DEPENDS ${desk}/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${desk}/copyright ${changelog_gz} DESTINATION ${doc_dir})

set(CPACK_PACKAGE_NAME nalto-workflows)
set(CPACK_PACKAGE_VERSION ${NALTO_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "Nalto")
set(CPACK_PACKAGE_CONTACT "Nalto workflows maintainers <maintainers@nalto.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "author AI workflows and run client projects through them")
set(CPACK_PACKAGE_INSTALL_DIRECTORY nalto-workflows)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://nalto.example/workflows")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Two desktop apps over one shared folder of plain markdown files. The\n\
Workflow Builder authors multi-stage AI workflows and publishes them as\n\
numbered versions; the Workflow Operator runs client projects through a\n\
pinned version one stage at a time with the claude command-line tool,\n\
relaying its permission requests to the user.")
# Depends from the libraries the executables and the window module link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The apps run `git` (onboarding) and open links with xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(NALTO_BUILD_TESTS)
  # Builds the package from this build folder and checks it: its files, the
  # launchers and metainfo, lintian, and both apps started from an unpacked
  # copy. Skipped (77) where the packaging tools are missing.
  add_test(NAME package
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/package/package_test.py
                   --build-dir ${CMAKE_BINARY_DIR} --source-dir ${CMAKE_SOURCE_DIR})
  set_tests_properties(package PROPERTIES LABELS package TIMEOUT 600 SKIP_RETURN_CODE 77)
endif()
