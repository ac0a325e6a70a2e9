# Fails when velk.htm in HELP_DIR refers to a picture that is not in HELP_DIR.

file(READ ${HELP_DIR}/velk.htm page)
string(REGEX MATCHALL "src=\"[^\"]*\"" sources "${page}")
if(NOT sources)
    message(FATAL_ERROR "velk.htm shows no pictures")
endif()
foreach(source IN LISTS sources)
    string(REGEX REPLACE "^src=\"(.*)\"$" "\\1" name "${source}")
    if(NOT EXISTS ${HELP_DIR}/${name})
        message(FATAL_ERROR "velk.htm shows ${name}, which is missing from ${HELP_DIR}")
    endif()
endforeach()
