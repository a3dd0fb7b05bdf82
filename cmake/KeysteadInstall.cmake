# What `cmake --install` puts under a prefix, in the GNU directories: the
# page host and the registration tool in bin/, and every library of the
# suite (the platform, the dialogs' display and drawing libraries that it
# loads beside itself, Wardlight, Sealbrook and the six controls) in one
# private directory lib/keystead/, off the system loader's path. Each finds
# the others through a run path relative to where it lies ($ORIGIN), so the
# installed tree works from any prefix and may be moved. Test binaries, the
# fixtures and the token simulator are never installed.
include(GNUInstallDirs)

set(KEYSTEAD_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/keystead)
file(RELATIVE_PATH keystead_bin_to_libraries ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBDIR}/keystead)

set(KEYSTEAD_INSTALLED_LIBRARIES keystead-platform keystead-gtk keystead-draw wardlight sealbrook
                                 pickwell inkstone quillmark seedwell hushbox probewick)
set(KEYSTEAD_INSTALLED_PROGRAMS keystead-pagehost keystead-regsvr)

foreach(target ${KEYSTEAD_INSTALLED_LIBRARIES})
    if(TARGET ${target})
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
        install(TARGETS ${target} LIBRARY DESTINATION ${KEYSTEAD_INSTALL_LIBDIR})
    endif()
endforeach()
foreach(target ${KEYSTEAD_INSTALLED_PROGRAMS})
    if(TARGET ${target})
        set_target_properties(${target} PROPERTIES
            INSTALL_RPATH "$ORIGIN/${keystead_bin_to_libraries}")
        install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()

# The installed tree, moved away from where it was installed, signs the
# example page on the demo token (the simulator from the build tree) and
# registers and unregisters cleanly.
keystead_targets_exist(keystead_install_testable ${KEYSTEAD_INSTALLED_PROGRAMS} keystead-platform
                       keystead-gtk wardlight sealbrook pickwell inkstone quillmark seedwell hushbox
                       probewick tokensim)
if(keystead_install_testable)
    add_test(NAME install_prefix
             COMMAND ${PROJECT_SOURCE_DIR}/tools/install-test.sh ${CMAKE_BINARY_DIR}
                     ${KEYSTEAD_INSTALL_LIBDIR} ${CMAKE_INSTALL_BINDIR})
    set_tests_properties(install_prefix PROPERTIES TIMEOUT 300)
endif()
