# Installs the "data" component into STAGE, checks that the desktop entry's icon is there, and runs
# `appstreamcli validate-tree` on the result.
# Arguments: BINARY_DIR (the build tree), STAGE (a scratch folder), DATADIR and MANDIR (the data
# and manual folders relative to the prefix), APPSTREAMCLI.

file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --component data --prefix ${STAGE}
                RESULT_VARIABLE install_result)
if(NOT install_result EQUAL 0)
    message(FATAL_ERROR "installing the data component failed")
endif()

foreach(path
        ${DATADIR}/applications/org.timbralon.Timbralon.desktop
        ${DATADIR}/metainfo/org.timbralon.Timbralon.metainfo.xml
        ${DATADIR}/timbralon/help/velk.htm
        ${MANDIR}/man1/timbralon.1)
    if(NOT EXISTS ${STAGE}/${path})
        message(FATAL_ERROR "not installed: ${path}")
    endif()
endforeach()

# The icon that the desktop entry names must be in the hicolor theme in every installed size.
file(STRINGS ${STAGE}/${DATADIR}/applications/org.timbralon.Timbralon.desktop icon_line
     REGEX "^Icon=")
string(REGEX REPLACE "^Icon=" "" icon "${icon_line}")
foreach(path
        ${DATADIR}/icons/hicolor/16x16/apps/${icon}.png
        ${DATADIR}/icons/hicolor/48x48/apps/${icon}.png
        ${DATADIR}/icons/hicolor/scalable/apps/${icon}.svg)
    if(NOT EXISTS ${STAGE}/${path})
        message(FATAL_ERROR "the desktop entry names the icon '${icon}', but ${path} is not installed")
    endif()
endforeach()

execute_process(COMMAND ${APPSTREAMCLI} validate-tree --no-net ${STAGE}
                RESULT_VARIABLE validate_result)
if(NOT validate_result EQUAL 0)
    message(FATAL_ERROR "appstreamcli validate-tree found problems in ${STAGE}")
endif()
