# Sources kept out of the unity batches: each defines a file-local name that
# another source of its target also defines (or leaks a using-directive or
# macro the others would see). They compile on their own.
set(ZORURUD_UNITY_SKIP
  src/morvane/upload.cpp
  src/onedrive/uploads.cpp
  src/ssh/sftp.cpp
  src/vmcontrol/files/fileops/native_vault.cpp
  src/vmcontrol/users/manager.cpp
  tests/base/websocket_server_test.cpp
  tests/launcher/reachability_test.cpp
  tests/morvane/records_test.cpp
  tests/vmserver/sftp_drive.cpp
)

# Marks the listed sources on every target that compiles them; called once,
# after every folder is added.
function(zorurud_apply_unity_skips)
  if(NOT ZORURUD_UNITY)
    return()
  endif()
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${children})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(sources ${t} SOURCES)
      foreach(s IN LISTS sources)
        cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
        cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
        if(rel IN_LIST ZORURUD_UNITY_SKIP)
          set_source_files_properties(${abs} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
