# cmake -DIN=copyright.in -DJUCE_COPYRIGHT=<JUCE tree>/debian/copyright -DYEAR=N -DOUT=copyright -P assemble-copyright.cmake
# Our paragraphs, then the full text of every licence they name, taken from the copyright file
# of the JUCE tree the binaries were built from.
if(NOT EXISTS "${JUCE_COPYRIGHT}")
    message(FATAL_ERROR "${JUCE_COPYRIGHT} not found: the package is made from Debian's JUCE tree (scripts/setup)")
endif()
file(READ "${IN}" ours)
string(REPLACE "@VENTORA_COPYRIGHT_YEAR@" "${YEAR}" ours "${ours}")
string(REGEX MATCHALL "\nLicense: [^\n]+" named "${ours}")
list(TRANSFORM named REPLACE "\nLicense: " "")
list(REMOVE_DUPLICATES named)
set(texts "")
foreach(licence IN LISTS named)
    # A stand-alone licence paragraph: "License: NAME" as its first line, without a Files line.
    execute_process(
        COMMAND awk -v name=${licence} "BEGIN { RS = \"\"; ORS = \"\\n\\n\" } $1 == \"License:\" && substr($0, 10) ~ \"^\" name \"\\n\" { print; exit }" "${JUCE_COPYRIGHT}"
        OUTPUT_VARIABLE text RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR text STREQUAL "")
        message(FATAL_ERROR "no text for the licence ${licence} in ${JUCE_COPYRIGHT}")
    endif()
    string(APPEND texts "${text}")
endforeach()
string(STRIP "${texts}" texts)
file(WRITE "${OUT}" "${ours}\n${texts}\n")
