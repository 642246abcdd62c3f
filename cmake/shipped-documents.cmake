# parse_record_shipped_documents(<out-var>): writes the documents that ship
# with the program into the build tree and names them in <out-var>: a README
# for the people who downloaded the package (its own template, for Linux or
# for Windows, configured with the version and the package's name; the
# source tree's README is for those who build it), LICENSE and CHANGELOG, as
# .txt files for Windows, where a double click opens a .txt in Notepad and a
# name without it in nothing. Links in the README name the package's own
# files only. PARSE_RECORD_PACKAGE_NAME and _KIND are the release package's
# (cmake/release.cmake).
function(parse_record_shipped_documents out_var)
    set(folder ${PROJECT_BINARY_DIR}/shipped)
    file(MAKE_DIRECTORY ${folder})
    if(WIN32)
        set(names README.txt LICENSE.txt CHANGELOG.txt)
        set(readme ${PROJECT_SOURCE_DIR}/docs/package-readme-windows.txt.in)
    else()
        set(names README.md LICENSE CHANGELOG.md)
        set(readme ${PROJECT_SOURCE_DIR}/docs/package-readme-linux.md.in)
    endif()
    set(PACKAGE_FILE ${PARSE_RECORD_PACKAGE_NAME}.${PARSE_RECORD_PACKAGE_KIND})
    set(shipped "")
    foreach(source IN ITEMS ${readme} ${PROJECT_SOURCE_DIR}/LICENSE
                            ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
        list(POP_FRONT names name)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
        if(source STREQUAL readme)
            file(READ ${source} text)
            string(CONFIGURE "${text}" text @ONLY)
        else()
            file(READ ${source} text)
        endif()
        # Byte for byte, and rewritten only when it changes.
        file(WRITE ${folder}/${name}.new "${text}")
        file(COPY_FILE ${folder}/${name}.new ${folder}/${name} ONLY_IF_DIFFERENT)
        file(REMOVE ${folder}/${name}.new)
        list(APPEND shipped ${folder}/${name})
    endforeach()
    set(${out_var} ${shipped} PARENT_SCOPE)
endfunction()
