// Embedder: the registered embedding model as the engine sees it.
//
// The engine never calls into Python for embeddings; it calls this
// interface. Implementations may be called from a thread that does not hold
// the interpreter lock: each call takes whatever lock it needs itself and
// gives it back before returning. A use of the model is load(), then any
// number of embed() calls, then unload(); a failed load() ends the use
// without unload(). Errors come back as texts, never as exceptions.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace ombrix {

class Embedder {
 public:
  virtual ~Embedder() = default;
  // Fixed at registration; calls no model code.
  virtual size_t dimension() const = 0;
  // One vector per item the model returned, in order. Neither the number of
  // vectors nor their lengths are checked here.
  virtual Expected<std::vector<std::vector<float>>, std::string> embed(const std::vector<std::string>& texts) = 0;
  virtual Expected<void, std::string> load() = 0;
  // Never fails: a failing hook is ignored.
  virtual void unload() = 0;
};

using SharedEmbedder = std::shared_ptr<Embedder>;

}  // namespace ombrix
