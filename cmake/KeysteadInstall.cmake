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

# The build tree's copies carry the installed run paths as well
# (BUILD_WITH_INSTALL_RPATH). Rewriting a run path at install time happens
# in place, and to make room CMake pads the build tree's run paths with empty
# entries, which the loader reads as the current directory: a program run
# from the build tree would load a library of that name from wherever it was
# started. The build tree answers the installed paths with links instead: the
# installed library directory below the build tree is its library directory,
# and a library built in a directory of its own (a control) has links to the
# shared ones beside it.
set(keystead_run_path_files)
set(keystead_run_path_programs)
foreach(target ${KEYSTEAD_INSTALLED_LIBRARIES})
    if(TARGET ${target})
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN"
                                                   BUILD_WITH_INSTALL_RPATH ON)
        install(TARGETS ${target} LIBRARY DESTINATION ${KEYSTEAD_INSTALL_LIBDIR})
        list(APPEND keystead_run_path_files $<TARGET_FILE:${target}>)
    endif()
endforeach()
foreach(target ${KEYSTEAD_INSTALLED_PROGRAMS})
    if(TARGET ${target})
        set_target_properties(${target} PROPERTIES
            INSTALL_RPATH "$ORIGIN/${keystead_bin_to_libraries}" BUILD_WITH_INSTALL_RPATH ON)
        install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
        list(APPEND keystead_run_path_programs $<TARGET_FILE:${target}>)
    endif()
endforeach()

set(keystead_build_libraries ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(keystead_build_install_libraries ${CMAKE_BINARY_DIR}/${KEYSTEAD_INSTALL_LIBDIR})
if(NOT keystead_build_install_libraries STREQUAL keystead_build_libraries)
    get_filename_component(link_parent ${keystead_build_install_libraries} DIRECTORY)
    file(MAKE_DIRECTORY ${keystead_build_libraries} ${link_parent})
    file(RELATIVE_PATH link_target ${link_parent} ${keystead_build_libraries})
    if(link_target STREQUAL "")
        set(link_target .)
    endif()
    if(NOT EXISTS ${keystead_build_install_libraries})
        file(CREATE_LINK ${link_target} ${keystead_build_install_libraries} SYMBOLIC)
    endif()
endif()
set(keystead_shared_library_files)
foreach(target ${KEYSTEAD_INSTALLED_LIBRARIES})
    if(TARGET ${target})
        get_target_property(directory ${target} LIBRARY_OUTPUT_DIRECTORY)
        if(NOT directory OR directory STREQUAL keystead_build_libraries)
            get_target_property(name ${target} OUTPUT_NAME)
            if(NOT name)
                set(name ${target})
            endif()
            list(APPEND keystead_shared_library_files
                 ${CMAKE_SHARED_LIBRARY_PREFIX}${name}${CMAKE_SHARED_LIBRARY_SUFFIX})
        endif()
    endif()
endforeach()
foreach(target ${KEYSTEAD_INSTALLED_LIBRARIES})
    if(TARGET ${target})
        get_target_property(directory ${target} LIBRARY_OUTPUT_DIRECTORY)
        if(directory AND NOT directory STREQUAL keystead_build_libraries)
            file(MAKE_DIRECTORY ${directory})
            file(RELATIVE_PATH to_shared ${directory} ${keystead_build_libraries})
            string(REGEX REPLACE "/$" "" to_shared "${to_shared}")
            foreach(file ${keystead_shared_library_files})
                if(NOT EXISTS ${directory}/${file} AND NOT IS_SYMLINK ${directory}/${file})
                    file(CREATE_LINK ${to_shared}/${file} ${directory}/${file} SYMBOLIC)
                endif()
            endforeach()
        endif()
    endif()
endforeach()

# The build tree's programs and libraries look for no library in the
# directory they are started from.
add_test(NAME build_run_paths
         COMMAND ${PROJECT_SOURCE_DIR}/tools/check-run-paths.sh ${keystead_run_path_files}
                 --programs ${keystead_run_path_programs})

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
