# The program a person runs, build/Quillmote, and the updater beside it.
add_executable(Quillmote ${CMAKE_SOURCE_DIR}/deploy/quillmote_main.cpp)
target_link_libraries(Quillmote PRIVATE ${QM_LIB})
set_target_properties(Quillmote PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# QuillmoteUpdater: a program of its own that takes from the operations layer
# only what it calls (the process layer, its log and report), nothing of the
# cryptography or the downloads.
add_executable(QuillmoteUpdater ${CMAKE_SOURCE_DIR}/deploy/quillmote_updater_main.cpp)
target_link_libraries(QuillmoteUpdater PRIVATE edge_ops)
set_target_properties(QuillmoteUpdater PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(WIN32)
  # Both are programs of the GUI subsystem: no console window. The updater's
  # manifest asks for no elevation and takes long paths.
  set_target_properties(Quillmote QuillmoteUpdater PROPERTIES WIN32_EXECUTABLE ON)
  qm_windows_resources(Quillmote "Quillmote Desktop")
  qm_windows_resources(QuillmoteUpdater "Quillmote Desktop updater"
                       ${CMAKE_CURRENT_LIST_DIR}/windows/updater.manifest)
  qm_windows_self_contained(QuillmoteUpdater)
  if(QM_WIN32_HEADERS_ONLY)
    set_target_properties(Quillmote PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
