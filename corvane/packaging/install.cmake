# Corvane's installation (GNUInstallDirs), laid out as a Debian desktop expects it:
#
#   lib/corvane/Corvane                   the program (the build without automation)
#   lib/corvane/binaries/zv-host          the host, where the program looks for it
#   bin/corvane, bin/zv-host              links to the two
#   share/applications/corvane.desktop    the launcher
#   share/icons/hicolor/…/apps/corvane.*  the mark: scalable, and 16 to 256 pixels
#   share/polkit-1/actions/org.zv.corvane.host-admin.policy
#                                         the administrator action, naming the installed program
#
# The programs of the tests (the viewer stand-in, the elevation stand-in, the probe viewer) are
# never installed. The Debian package (packaging/package.cmake) is this installation under /usr.
include(GNUInstallDirs)

# The program's own folder (a Debian package's private programs live in /usr/lib/<package>).
set(CORVANE_INSTALL_DIR lib/corvane)

install(TARGETS ${CORVANE_SHIPPED_TARGET} RUNTIME DESTINATION ${CORVANE_INSTALL_DIR})
install(TARGETS zv-host RUNTIME DESTINATION ${CORVANE_INSTALL_DIR}/binaries)

# bin/corvane and bin/zv-host, relative links into the program's folder.
file(RELATIVE_PATH corvane_bin_to_dir /${CMAKE_INSTALL_BINDIR} /${CORVANE_INSTALL_DIR})
install(CODE "
  set(corvane_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${corvane_bin}\")
  foreach(corvane_link corvane=Corvane zv-host=binaries/zv-host)
    string(REPLACE \"=\" \";\" corvane_link \"\${corvane_link}\")
    list(GET corvane_link 0 corvane_name)
    list(GET corvane_link 1 corvane_target)
    message(STATUS \"Installing: \${corvane_bin}/\${corvane_name}\")
    file(CREATE_LINK \"${corvane_bin_to_dir}/\${corvane_target}\" \"\${corvane_bin}/\${corvane_name}\"
         SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${corvane_bin}/\${corvane_name}\")
  endforeach()
")

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/corvane.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)

# The icon: its drawing, and the sizes a desktop picks from, rendered from it at build time
# (with the rsvg-convert that draws the pages' pictures).
set(CORVANE_ICON_SVG ${CMAKE_CURRENT_SOURCE_DIR}/packaging/icons/corvane.svg)
set(CORVANE_ICON_SIZES 16 24 32 48 128 256)
set(corvane_icon_pngs)
foreach(size IN LISTS CORVANE_ICON_SIZES)
  set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/corvane.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${CORVANE_RSVG_CONVERT} --width ${size} --height ${size} --output ${png}
            ${CORVANE_ICON_SVG}
    DEPENDS ${CORVANE_ICON_SVG}
    COMMENT "Rendering the ${size} px icon"
    VERBATIM)
  list(APPEND corvane_icon_pngs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(corvane-icons ALL DEPENDS ${corvane_icon_pngs})
install(FILES ${CORVANE_ICON_SVG}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)

# The polkit action, written at install time for the prefix installed to: its exec.path names the
# installed program, and allow_gui lets pkexec hand the helper the user's display. polkitd reads
# actions only from /usr/share/polkit-1/actions, so only an installation under /usr (the package)
# is one whose administrator prompt works.
set(CORVANE_POLICY_TEMPLATE
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/org.zv.corvane.host-admin.policy.in)
install(CODE "
  set(CORVANE_INSTALLED_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CORVANE_INSTALL_DIR}/Corvane\")
  set(corvane_policy \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/polkit-1/actions/org.zv.corvane.host-admin.policy\")
  message(STATUS \"Installing: \${corvane_policy}\")
  configure_file(\"${CORVANE_POLICY_TEMPLATE}\" \"\${corvane_policy}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${corvane_policy}\")
")
if(BUILD_TESTING)
  # polkitd's own document type (Debian's polkitd) checks the action as polkit reads it, here as
  # the configured prefix would have it.
  set(CORVANE_INSTALLED_PROGRAM ${CMAKE_INSTALL_PREFIX}/${CORVANE_INSTALL_DIR}/Corvane)
  set(CORVANE_POLKIT_ACTION ${CMAKE_CURRENT_BINARY_DIR}/packaging/org.zv.corvane.host-admin.policy)
  configure_file(${CORVANE_POLICY_TEMPLATE} ${CORVANE_POLKIT_ACTION} @ONLY)
  add_test(NAME corvane.polkit_action
           COMMAND xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd
                   ${CORVANE_POLKIT_ACTION})
  set_tests_properties(corvane.polkit_action PROPERTIES LABELS corvane)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)

if(BUILD_TESTING)
  # The installation into a temporary prefix, and the package built from this folder with its
  # files and lintian's verdict (tests/packaging).
  find_program(CORVANE_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(CORVANE_TEST_PYTHON)
    foreach(check install package)
      add_test(NAME corvane.${check}
               COMMAND ${CORVANE_TEST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/check_${check}.py
                       ${CMAKE_BINARY_DIR})
      set_tests_properties(corvane.${check} PROPERTIES LABELS corvane TIMEOUT 1200
                           ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
    endforeach()
  endif()
endif()
