#ifndef KORVEL_INFERENCE_HEAP_HPP
#define KORVEL_INFERENCE_HEAP_HPP

namespace korvelcore {

// Tunes the C library's allocator for the forward pass, once per process; every entry point
// into the network calls it, so each caller gets the same speed whatever its own start-up did.
//
// Every layer returns a fresh tensor of up to tens of megabytes. Served by mmap, as glibc serves
// blocks this large by default, each would be mapped, faulted in page by page and unmapped
// again; kept in the heap and not trimmed, the next layer reuses its pages. Threads share the
// main heap: a thread's own arena cannot hold blocks over 64 MiB and would map those anew every
// time. The workers allocate few, large blocks, so they hardly contend for it. Without this,
// a segment takes about twice as long, most of the difference spent in the kernel.
void keep_freed_memory();

} // namespace korvelcore

#endif
