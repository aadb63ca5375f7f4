// Selection: the levels of a fluent selection. Each level groups node
// indices by their parent node and records the operations that made it.
// (The fluent engine fills it; here it is held and cleared.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrix {

struct SelectionLevel {
  // (parent node, node indices), in group order.
  std::vector<std::pair<std::optional<uint32_t>, std::vector<uint32_t>>> groups;
  std::vector<std::string> operations;
};

class Selection {
 public:
  const std::vector<SelectionLevel>& levels() const { return levels_; }
  std::vector<SelectionLevel>& levels_mut() { return levels_; }
  // Removes every level and the recorded operations.
  void clear() { levels_.clear(); }
  bool empty() const { return levels_.empty(); }

 private:
  std::vector<SelectionLevel> levels_;
};

// The date context that select() and traverse() filter by.
struct TemporalContext {
  enum class Kind : uint8_t { Today, All, At, During } kind = Kind::Today;
};

}  // namespace ombrix
