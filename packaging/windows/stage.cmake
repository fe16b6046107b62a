# Lays out the Windows installer's files in STAGE as they are installed, and writes the
# installer's File lines (FILES) and the uninstaller's Delete and RMDir lines (UNFILES),
# both from one listing of STAGE. Run by the installer target with cmake -P; it gets
# SOURCE_DIR, BIN_DIR (the build's bin/), STAGE, FILES, UNFILES, STRIP, PYTHON and CMARK.
#
# Layout:
#   Tarsel Quenlo LV.dll, tarsel.exe   the driver and the tool: no OvxApi.dll beside them,
#                                      so that Windows loads the board maker's library
#   Simulator\                         the simulated OvxApi.dll with copies of the tool
#                                      and the driver: a program started from here loads
#                                      the simulator, as Windows looks in a program's own
#                                      folder first; the simulator's example configurations
#   Docs\                              the guides as HTML pages, the copyright and licenses
#   python\tarsel\                     the Python package
foreach(var SOURCE_DIR BIN_DIR STAGE FILES UNFILES STRIP PYTHON CMARK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stage.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/Simulator/examples ${STAGE}/Docs ${STAGE}/python/tarsel)

# The binaries without their symbol tables: the installed files are what a user runs.
function(stage_binary from to)
  execute_process(COMMAND ${STRIP} --strip-unneeded -o ${to} ${from} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "stage.cmake: cannot strip ${from} into ${to}")
  endif()
endfunction()
stage_binary("${BIN_DIR}/Tarsel Quenlo LV.dll" "${STAGE}/Tarsel Quenlo LV.dll")
stage_binary(${BIN_DIR}/tarsel.exe ${STAGE}/tarsel.exe)
stage_binary(${BIN_DIR}/OvxApi.dll ${STAGE}/Simulator/OvxApi.dll)
file(COPY "${STAGE}/Tarsel Quenlo LV.dll" ${STAGE}/tarsel.exe DESTINATION ${STAGE}/Simulator)
file(COPY ${SOURCE_DIR}/sim/examples/one-board.toml ${SOURCE_DIR}/sim/examples/two-boards.toml
     DESTINATION ${STAGE}/Simulator/examples)

# The guides, with links between them pointing at their pages, and the panel's pictures
# beside them.
file(GLOB panel_pictures ${SOURCE_DIR}/docs/panel-*.png)
set(links docs/labview.md=labview.html docs/api.md=api.html api.md=api.html
          labview.md=labview.html sim/README.md=simulator.html
          README.md=README.html ../README.md=README.html)
foreach(picture ${panel_pictures})
  get_filename_component(name ${picture} NAME)
  list(APPEND links docs/${name}=${name})
endforeach()
foreach(page README.md:README:Tarsel
             docs/labview.md:labview:Tarsel-LabVIEW-programmer's-guide
             docs/api.md:api:Tarsel-library-reference
             sim/README.md:simulator:Tarsel-simulated-board)
  string(REPLACE ":" ";" parts ${page})
  list(GET parts 0 source)
  list(GET parts 1 name)
  list(GET parts 2 title)
  string(REPLACE "-" " " title ${title})
  execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/packaging/md2html.py ${CMARK}
                          ${SOURCE_DIR}/${source} ${STAGE}/Docs/${name}.html ${title} ${links}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "stage.cmake: cannot turn ${source} into HTML")
  endif()
endforeach()
file(COPY ${panel_pictures} DESTINATION ${STAGE}/Docs)
configure_file(${SOURCE_DIR}/packaging/copyright ${STAGE}/Docs/copyright.txt @ONLY
               NEWLINE_STYLE CRLF)

file(GLOB python_sources ${SOURCE_DIR}/python/tarsel/*.py)
file(COPY ${python_sources} DESTINATION ${STAGE}/python/tarsel)

# The two lists, in one order: each folder's files under a SetOutPath of that folder; the
# uninstaller deletes those files by name, then the folders, deepest first, only if empty.
file(GLOB_RECURSE staged RELATIVE ${STAGE} ${STAGE}/*)
list(SORT staged)
set(install_lines "")
set(uninstall_lines "")
set(folders "")
set(current "-")
foreach(file IN LISTS staged)
  get_filename_component(folder "${file}" DIRECTORY)
  string(REPLACE "/" "\\" win_file "${file}")
  string(REPLACE "/" "\\" win_folder "${folder}")
  if(NOT folder STREQUAL current)
    set(current "${folder}")
    if(folder STREQUAL "")
      string(APPEND install_lines "SetOutPath \"$INSTDIR\"\n")
    else()
      string(APPEND install_lines "SetOutPath \"$INSTDIR\\${win_folder}\"\n")
      # The folder and every folder above it.
      while(NOT win_folder STREQUAL "")
        list(APPEND folders "${win_folder}")
        get_filename_component(win_folder "${win_folder}" DIRECTORY)
      endwhile()
    endif()
  endif()
  string(APPEND install_lines "File \"${STAGE}/${file}\"\n")
  string(APPEND uninstall_lines "Delete \"$INSTDIR\\${win_file}\"\n")
endforeach()
list(REMOVE_DUPLICATES folders)
list(SORT folders)
list(REVERSE folders)
foreach(folder IN LISTS folders)
  string(APPEND uninstall_lines "RMDir \"$INSTDIR\\${folder}\"\n")
endforeach()
file(WRITE ${FILES} "${install_lines}")
file(WRITE ${UNFILES} "${uninstall_lines}")
