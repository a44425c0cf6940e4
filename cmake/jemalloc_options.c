/* jemalloc's options, compiled into every program that links it: how the
 * agent's memory behaves is part of the program, not of the environment it
 * happens to start in (MALLOC_CONF, read after this, still overrides it).
 *
 * Frame-sized buffers (decoded frames, cuts, network inputs) are freed and
 * allocated again at the frame rate of every camera. With the default decay
 * jemalloc hands a share of those pages back to the kernel and faults them
 * in again on the next frame. The figures behind the choice are in
 * bench/detection_road_bench.cpp's runs. */
const char* malloc_conf = "";
