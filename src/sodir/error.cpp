/*
 * Turns engine and errno failures into Io errors and words each kind of error as one line of text,
 * made from a fixed prefix and the stored text or numbers.
 */
#include "sodir/error.h"

#include "sodir/text_format.h"

#include "common/fs.h"

namespace ombrix::sodir {

SodirError SodirError::from_graph_io(const GraphError& e) { return io(fs::error_text(e)); }

SodirError SodirError::from_errno(int err) { return io(IoError::from_errno(err).message()); }

std::string SodirError::display() const {
  switch (kind) {
    case Kind::Io: return "io error: " + text;
    case Kind::Http: return "http error: " + text;
    case Kind::RateLimited:
      return fmt("rate limited after {} retries; back off and try again later", retries);
    case Kind::BadResponse: return fmt("bad response: {} for {}", status, text);
    case Kind::Decode: return "decode error: " + text;
    case Kind::UnknownDataset: return "unknown dataset stem: " + text;
    case Kind::Csv: return "csv error: " + text;
    case Kind::Malformed: return "malformed: " + text;
  }
  // Each case above returns, so this runs only for a value outside the enum.
  return text;
}

}  // namespace ombrix::sodir
