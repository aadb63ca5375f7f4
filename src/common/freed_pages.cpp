#include "common/freed_pages.h"

#include <mutex>

namespace ombrix::freed_pages {
namespace {

// Calls may overlap (loads on several threads): the first switches the
// allocator over, the last one back.
struct State {
  std::mutex mu;
  Switch on_off = nullptr;
  int active = 0;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void install(Switch s) {
  std::lock_guard lock(state().mu);
  state().on_off = s;
}

GiveBackFreedPages::GiveBackFreedPages() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.active++ == 0 && s.on_off) s.on_off(true);
}

GiveBackFreedPages::~GiveBackFreedPages() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (--s.active == 0 && s.on_off) s.on_off(false);
}

}  // namespace ombrix::freed_pages
