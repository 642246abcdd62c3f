# parse_record_shipped_documents(<out-var>): writes the documents that ship
# with the program into the build tree and names them in <out-var>: README,
# LICENSE and CHANGELOG, as .txt files for Windows, where a double click opens
# a .txt in Notepad and a name without it in nothing. In the README, a link to
# another shipped document names its shipped file; a link to a file that
# stays in the source (docs/, CONTRIBUTING.md) becomes plain text that says
# so, so every link a reader can follow resolves inside the package.
function(parse_record_shipped_documents out_var)
    set(folder ${PROJECT_BINARY_DIR}/shipped)
    file(MAKE_DIRECTORY ${folder})
    if(WIN32)
        set(names README.txt LICENSE.txt CHANGELOG.txt)
    else()
        set(names README.md LICENSE CHANGELOG.md)
    endif()
    list(GET names 1 license)
    list(GET names 2 changelog)
    set(shipped "")
    foreach(source IN ITEMS README.md LICENSE CHANGELOG.md)
        list(POP_FRONT names name)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
            ${PROJECT_SOURCE_DIR}/${source})
        file(READ ${PROJECT_SOURCE_DIR}/${source} text)
        if(source STREQUAL "README.md")
            string(REPLACE "](LICENSE)" "](${license})" text "${text}")
            string(REPLACE "](CHANGELOG.md)" "](${changelog})" text "${text}")
            # [text](path) for a path that is not shipped: "text (path, in
            # the source)", or "path (in the source)" where the text is the
            # path; links to a section (#...) and to the web stay.
            string(REGEX MATCHALL "\\[[^]]*\\]\\((docs/|CONTRIBUTING)[^)#]*\\)" links "${text}")
            foreach(link IN LISTS links)
                string(REGEX REPLACE "^\\[([^]]*)\\]\\(([^)]*)\\)$" "\\1" label "${link}")
                string(REGEX REPLACE "^\\[([^]]*)\\]\\(([^)]*)\\)$" "\\2" path "${link}")
                if(label STREQUAL path)
                    set(plain "${path} (in the source)")
                else()
                    set(plain "${label} (${path}, in the source)")
                endif()
                string(REPLACE "${link}" "${plain}" text "${text}")
            endforeach()
        endif()
        # Byte for byte, and rewritten only when it changes.
        file(WRITE ${folder}/${name}.new "${text}")
        file(COPY_FILE ${folder}/${name}.new ${folder}/${name} ONLY_IF_DIFFERENT)
        file(REMOVE ${folder}/${name}.new)
        list(APPEND shipped ${folder}/${name})
    endforeach()
    set(${out_var} ${shipped} PARENT_SCOPE)
endfunction()
