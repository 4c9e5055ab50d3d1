# Compile settings shared by every target of the project.

add_library(qel_options INTERFACE)
target_compile_options(qel_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
  -Wall -Wextra -Wshadow -Wformat=2 -Wimplicit-fallthrough -Wundef)

if(WIN32)
  target_compile_definitions(qel_options INTERFACE
    UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  # Static runtime: the exes import only Windows system DLLs and run on a clean PC.
  target_link_options(qel_options INTERFACE -static -static-libgcc -static-libstdc++)
endif()

# Instrumentation for every compiled source, cJSON's included when it is built here.
set(QEL_INSTRUMENT_FLAGS "")
if(QEL_SANITIZE)
  set(QEL_INSTRUMENT_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(qel_options INTERFACE -fsanitize=address,undefined)
elseif(QEL_FUZZ)
  set(QEL_INSTRUMENT_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
endif()
target_compile_options(qel_options INTERFACE ${QEL_INSTRUMENT_FLAGS})

# A Windows program with a wide entry point (wmain or wWinMain).
function(qel_windows_program target)
  target_link_options(${target} PRIVATE -municode)
  target_link_libraries(${target} PRIVATE qel_options)
endfunction()
