# cmake -DNODE=… -DSCRIPT=frontend-licenses.mjs -DLOCK=package-lock.json
#       -DIN=copyright.in -DOUT=copyright -P copyright.cmake
# Writes the copyright file with the front end's npm packages filled in.
execute_process(COMMAND ${NODE} ${SCRIPT} ${LOCK} OUTPUT_VARIABLE FRONTEND_PACKAGES
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${IN} ${OUT} @ONLY)
