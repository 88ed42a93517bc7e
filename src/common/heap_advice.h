// Advice to the kernel on the process heap, which the graph's messages fill.
#pragma once

namespace vexo {

// Asks for huge pages on the part of the heap grown since the last call, those in use
// included. A long graph's messages spread over hundreds of megabytes, and every walk over
// them missed the address translation caches of small pages about as often as it touched a
// node: the per-node time of the graph's walks grew with the graph. Called where the build
// grows the heap (its stages, the rebuilds); nothing where the system offers no such advice,
// and cheap while the heap has not grown by a huge page.
void advise_huge_heap();

}  // namespace vexo
