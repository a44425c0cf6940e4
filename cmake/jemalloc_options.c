/* jemalloc's options, compiled into every program that links it: how the
 * agent's memory behaves is part of the program, not of the environment it
 * happens to start in (MALLOC_CONF, read after this, still overrides it).
 *
 * Frame-sized buffers (cuts, network inputs and their copies) are freed and
 * allocated again at the frame rate of every camera. With the default decay
 * jemalloc hands a share of those pages back to the kernel and faults them
 * in again a frame later: on the detection road benchmark 76 minor faults
 * per frame for one camera and 322 for four, and four cameras tracked 16
 * instead of 25 frames per second. Never returning freed pages brings that
 * to about 7 per frame at every camera count, with resident memory at the
 * end of the run within a percent of the default's; what the process keeps
 * is its peak use. */
const char* malloc_conf = "dirty_decay_ms:-1,muzzy_decay_ms:-1";
