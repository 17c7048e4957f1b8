# The browser shell program: build/shell/quillmote-shell.
target_link_libraries(${QM_LIB} PUBLIC Boost::boost nlohmann_json::nlohmann_json Threads::Threads)
add_executable(quillmote-shell ${CMAKE_CURRENT_LIST_DIR}/quillmote_shell_main.cpp)
target_link_libraries(quillmote-shell PRIVATE ${QM_LIB})
set_target_properties(quillmote-shell PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/shell)

if(WIN32)
  # A console program (the main program starts it with no console window).
  # Its manifest declares per-monitor DPI awareness; icon 101 is its windows'
  # icon. The browser framework and the Spout kit behind its engine layer
  # (cef_api_win32.h, spout_win32.h) come from outside this tree; without
  # them the shell's sources compile but the program is not linked.
  set(QM_SHELL_ENGINE_LIBRARIES "" CACHE STRING
      "What implements the shell's engine layer on Windows: the browser framework, its wrapper and the Spout kit")
  qm_windows_resources(quillmote-shell "Quillmote browser shell"
                       ${CMAKE_CURRENT_LIST_DIR}/windows/quillmote-shell.manifest)
  target_link_libraries(quillmote-shell PRIVATE ${QM_SHELL_ENGINE_LIBRARIES})
  if(NOT QM_SHELL_ENGINE_LIBRARIES)
    set_target_properties(quillmote-shell PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
