# Writes OUTPUT, the page's module of the driver's report texts (messages.js), from the one
# table of them in MESSAGES (src/common/messages.h), so that the page quotes the driver's
# texts without a copy of its own. Run by the build: cmake -DMESSAGES=... -DOUTPUT=... -P.
file(STRINGS "${MESSAGES}" rows REGEX "^ *{\"k[A-Za-z0-9]+\", \"[^\"\\\\]*\"},$")
if(NOT rows)
  message(FATAL_ERROR "${MESSAGES}: no row of the table of texts found")
endif()
set(text "// Made by driver_messages.cmake from src/common/messages.h: do not edit.\n")
string(APPEND text "// The driver's report texts by name, each ending in one blank, as its reports give them.\n")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^ *{\"(k[A-Za-z0-9]+)\", (\"[^\"]*\")},$" "export const \\1 = \\2;\n" line "${row}")
  string(APPEND text "${line}")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
