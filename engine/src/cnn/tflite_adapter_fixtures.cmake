# The TensorFlow Lite adapter's real network: the short-range front face
# detector from the cached folder, wrapped by the container tool into a
# Sequential of one adapter. Without the cached model the tests skip.
set(tflite_adapter_models ${engine_models}/tflite-adapter)
set(tflite_front_model ${VUD_TFLITE_FACE_MODELS_DIR}/face_detection_short_range.tflite)
if(EXISTS ${tflite_front_model})
  file(WRITE ${tflite_adapter_models}/front_short_range.json
       "{\"network\": {\"class\": \"AdapterTFLite\", \"model\": \"${tflite_front_model}\"}}\n")
  add_custom_command(OUTPUT ${tflite_adapter_models}/front_short_range.model
    COMMAND $<TARGET_FILE:engine_model_write> ${tflite_adapter_models}/front_short_range.json
            ${tflite_adapter_models}/front_short_range.model
    DEPENDS engine_model_write ${tflite_front_model} ${tflite_adapter_models}/front_short_range.json
    COMMENT "Engine TensorFlow Lite adapter front network")
  add_custom_target(engine_tflite_adapter_fixtures
    DEPENDS ${tflite_adapter_models}/front_short_range.model)
else()
  add_custom_target(engine_tflite_adapter_fixtures)
endif()
add_dependencies(engine_tflite_adapter_fixtures engine_tflite_fixtures)
if(TARGET engine_tests)
  add_dependencies(engine_tests engine_tflite_adapter_fixtures)
  target_compile_definitions(engine_tests PRIVATE
    "VUD_TFLITE_ADAPTER_MODELS=\"${tflite_adapter_models}\"")
endif()
