# The Request and Action enums need their create_entry payloads
# (payload/entry_source.h); until those exist the library is left out of the build.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/payload/entry_source.h)
  vl_component(vl_protocol DEPS vl_base vl_codec vl_protocol_payload vl_core_records EXCLUDE payload/)
else()
  message(STATUS "vl_protocol: waiting for payload/entry_source.h (create_entry payloads)")
endif()
