// Bulk work (a load of frames or of a file, a save, a rebuild) gives the pages
// it frees back to the system as it frees them.
//
// The module's allocator keeps freed pages committed for a short while, which
// spares the queries that allocate and free in turn a system call and a page
// fault per page. It returns them only on later activity of the thread that
// freed them, though, and a pool thread that helped a load and then sleeps has
// none: a graph loaded in bulk kept about 50 bytes a node of memory its load
// had freed. While a `GiveBackFreedPages` lives, freed pages go back at once
// (with no allocator installed, as in the sanitized builds, it does nothing).
#pragma once

namespace ombrix::freed_pages {

// `give_back(true)` makes freed pages go back at once, `give_back(false)`
// restores the allocator's own setting. Installed once by the allocator.
using Switch = void (*)(bool give_back);
void install(Switch s);

class GiveBackFreedPages {
 public:
  GiveBackFreedPages();
  ~GiveBackFreedPages();
  GiveBackFreedPages(const GiveBackFreedPages&) = delete;
  GiveBackFreedPages& operator=(const GiveBackFreedPages&) = delete;
};

}  // namespace ombrix::freed_pages
