#include "sec/extract/insider.h"

namespace ombrix::sec {

// stub until the insider extraction lands: reads nothing, writes nothing.
SecResult<InsiderStats> extract_insider(const SecLayout&, const ExtractFilter&, NodeTableWriters&, WrittenIdentities&,
                                        std::string_view) {
  return InsiderStats{};
}

}  // namespace ombrix::sec
