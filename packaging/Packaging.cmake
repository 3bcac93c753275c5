# What the Debian package installs, as the install component "ventora". scripts/package builds
# the programs, the plug-ins and ventora_package_data (icons, man pages, changelog, copyright:
# made here at build time, none of them committed), then runs
#     cmake --install build --component ventora --prefix /usr
# into a staging folder. The version is the project's: project(... VERSION ...).

set(VENTORA_APP_ID com.ventora.sampler)
set(VENTORA_RELEASE_DATE 2026-12-13) # of the version above; the changelog and metainfo show it
set(pkg_src "${CMAKE_CURRENT_LIST_DIR}")
set(pkg_out "${CMAKE_BINARY_DIR}/packaging")
set(doc_dir share/doc/ventora-sampler)

# The icon: the logo's first letter, drawn on a square tile.
set(logo "${CMAKE_SOURCE_DIR}/Assets/ventora-logo.svg")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${logo}")
file(READ "${logo}" logo_svg)
string(REGEX MATCH "<g fill=\"([^\"]+)\"" _ "${logo_svg}")
set(VENTORA_LOGO_FILL "${CMAKE_MATCH_1}")
string(REGEX MATCH "<path d=\"([^\"]+)\"" _ "${logo_svg}")
set(VENTORA_LOGO_FIRST_LETTER "${CMAKE_MATCH_1}")
configure_file("${pkg_src}/icon.svg.in" "${pkg_out}/${VENTORA_APP_ID}.svg" @ONLY)

string(SUBSTRING "${VENTORA_RELEASE_DATE}" 0 4 VENTORA_COPYRIGHT_YEAR)
execute_process(COMMAND date -u -R -d "${VENTORA_RELEASE_DATE} 12:00"
                OUTPUT_VARIABLE VENTORA_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file("${pkg_src}/changelog.in" "${pkg_out}/changelog" @ONLY)
configure_file("${pkg_src}/com.ventora.sampler.metainfo.xml.in" "${pkg_out}/${VENTORA_APP_ID}.metainfo.xml" @ONLY)

set(icon_sizes 48 128 256)
set(package_data "")
foreach(size IN LISTS icon_sizes)
    set(png "${pkg_out}/icons/${size}x${size}/${VENTORA_APP_ID}.png")
    add_custom_command(OUTPUT "${png}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${pkg_out}/icons/${size}x${size}"
        COMMAND rsvg-convert -w ${size} -h ${size} -o "${png}" "${pkg_out}/${VENTORA_APP_ID}.svg"
        DEPENDS "${pkg_out}/${VENTORA_APP_ID}.svg"
        COMMENT "Rendering the ${size}x${size} icon"
        VERBATIM)
    list(APPEND package_data "${png}")
endforeach()

# Compressed without a time stamp, so the same sources give the same package.
foreach(page ventora-sampler.1 ventora-slice.1)
    add_custom_command(OUTPUT "${pkg_out}/${page}.gz"
        COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip "${pkg_src}/${page}" "${pkg_out}/${page}.gz"
        DEPENDS "${pkg_src}/${page}"
        VERBATIM)
    list(APPEND package_data "${pkg_out}/${page}.gz")
endforeach()
add_custom_command(OUTPUT "${pkg_out}/changelog.gz"
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip "${pkg_out}/changelog" "${pkg_out}/changelog.gz"
    DEPENDS "${pkg_out}/changelog"
    VERBATIM)
add_custom_command(OUTPUT "${pkg_out}/copyright"
    COMMAND ${CMAKE_COMMAND} -DIN=${pkg_src}/copyright.in -DJUCE_COPYRIGHT=${JUCE_DIR}/debian/copyright
            -DYEAR=${VENTORA_COPYRIGHT_YEAR} -DOUT=${pkg_out}/copyright -P "${pkg_src}/assemble-copyright.cmake"
    DEPENDS "${pkg_src}/copyright.in" "${pkg_src}/assemble-copyright.cmake" "${JUCE_DIR}/debian/copyright"
    VERBATIM)
list(APPEND package_data "${pkg_out}/changelog.gz" "${pkg_out}/copyright")
add_custom_target(ventora_package_data DEPENDS ${package_data})

# Programs, plug-in bundles and data, where Debian puts them.
set(component COMPONENT ventora EXCLUDE_FROM_ALL)
install(PROGRAMS "$<TARGET_FILE:VentoraSampler_Standalone>" DESTINATION bin RENAME ventora-sampler ${component})
if(TARGET ventora-slice)
    install(PROGRAMS "$<TARGET_FILE:ventora-slice>" DESTINATION bin ${component})
endif()
install(DIRECTORY "$<GENEX_EVAL:$<TARGET_PROPERTY:VentoraSampler_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>" DESTINATION lib/vst3 ${component})
install(DIRECTORY "$<GENEX_EVAL:$<TARGET_PROPERTY:VentoraSampler_LV2,JUCE_PLUGIN_ARTEFACT_FILE>>" DESTINATION lib/lv2 ${component})
install(FILES "${pkg_src}/${VENTORA_APP_ID}.desktop" DESTINATION share/applications ${component})
install(FILES "${pkg_out}/${VENTORA_APP_ID}.metainfo.xml" DESTINATION share/metainfo ${component})
install(FILES "${pkg_out}/${VENTORA_APP_ID}.svg" DESTINATION share/icons/hicolor/scalable/apps ${component})
foreach(size IN LISTS icon_sizes)
    install(FILES "${pkg_out}/icons/${size}x${size}/${VENTORA_APP_ID}.png"
            DESTINATION share/icons/hicolor/${size}x${size}/apps ${component})
endforeach()
install(FILES "${pkg_out}/ventora-sampler.1.gz" "${pkg_out}/ventora-slice.1.gz" DESTINATION share/man/man1 ${component})
install(FILES "${pkg_out}/copyright" "${pkg_out}/changelog.gz" DESTINATION ${doc_dir} ${component})
