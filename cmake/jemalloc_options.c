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
 * to about 7 per frame at every camera count; what the process keeps is
 * its peak use, per arena.
 *
 * Hence few arenas. With the default of four per core a camera's reopen
 * starts fresh threads (reading, grabbing, FFmpeg's decoders) that land on
 * other arenas than the ones their predecessors filled: four cameras
 * reconnecting every 45 s grew by 670 MiB an hour after five minutes, live
 * memory flat. Two arenas in all grew by 80 (four arenas: 130), with the
 * same faults and rates on the road benchmark. A finite decay kept memory
 * level but brought back 20 to 120 faults per frame; arenas per CPU kept
 * more and still grew. */
const char* malloc_conf = "dirty_decay_ms:-1,muzzy_decay_ms:-1,narenas:2";
