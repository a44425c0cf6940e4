/* A shared library that loads but is no ONNX Runtime: no "OrtGetApiBase". */
int lantrix_fake_runtime_marker(void) { return 1; }
