# Draws the icon afresh and compares it byte for byte with the committed files.
execute_process(COMMAND ${GENERATOR} ${WORK}/qel-ai.ico ${WORK}/qel-ai-256.png RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "icon_generator failed (${result})")
endif()
foreach(name qel-ai.ico qel-ai-256.png)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${name} ${RESOURCES}/${name}
                  RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "resources/${name} is not what resources/icon_generator.cpp draws: run tools/make-icon")
  endif()
endforeach()
