// PARSER_POOL: the code tree's own worker pool, apart from the general one.
//
// A oneTBB arena of its own, created once on first use and never torn down,
// sized by OMBRIX_PARSER_THREADS when that is a positive integer (at most
// 65535), else by the online processors. The calling thread never joins it: it
// hands the work over and blocks until it is done, so its own name and its
// thread-locals stay untouched. Threads entering the arena are named
// "ombrix-parser-{i}" by their slot (cut to the 15 bytes Linux keeps).
#pragma once

#include <functional>

namespace ombrix::code_tree {

class ParserPool {
 public:
  virtual ~ParserPool() = default;
  // Runs `work` inside the pool and returns when it is done. On a worker of
  // this pool it runs in place (nested parses never queue behind themselves).
  virtual void run(const std::function<void()>& work) const = 0;
  // Runs `work` inside the pool while the calling thread runs `beside`, and
  // returns when both are done; an exception of either comes out afterwards
  // (the work's first). On a worker of this pool `work` runs in place first,
  // then `beside`.
  virtual void run_beside(const std::function<void()>& work, const std::function<void()>& beside) const = 0;
  virtual int threads() const = 0;
};

const ParserPool& PARSER_POOL();
// True on a thread that is currently a worker of PARSER_POOL.
bool on_parser_pool_worker();
// The pool size the environment asks for (OMBRIX_PARSER_THREADS or the
// online processors).
int parser_pool_size_from_environment();

}  // namespace ombrix::code_tree
