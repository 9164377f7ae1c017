/* The allocator's settings for the programs linked with jemalloc, which reads them as it
 * starts (MALLOC_CONF in the environment still applies on top).
 *
 * A server's loop allocates and frees the blocks of hundreds of streams' events in bursts.
 * The thread cache's collection, run by default every 64 KiB allocated, hands blocks back
 * that the next burst then takes again through the allocator's slower paths. Run every
 * 4 MiB, it keeps them; each size class's cache stays bounded as before. */
const char *malloc_conf = "tcache_gc_incr_bytes:4194304";
