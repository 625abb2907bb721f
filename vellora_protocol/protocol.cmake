# Frames and message enums of the local protocol, over the payload records.
vl_component(vl_protocol DEPS vl_base vl_codec vl_protocol_payload vl_core_records EXCLUDE payload/)
