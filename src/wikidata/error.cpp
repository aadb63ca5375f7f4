/*
 * Builds the text shown for an error: a prefix picked by kind, then the message, or for
 * BadResponse the status and url, since that kind carries no message.
 */
#include "wikidata/error.h"

namespace ombrix::wikidata {

std::string WikidataError::display() const {
  switch (kind) {
    case WikidataErrorKind::Io: return "io error: " + message;
    case WikidataErrorKind::Http: return "http error: " + message;
    case WikidataErrorKind::BadResponse: return "bad response: " + std::to_string(status) + " for " + url;
    case WikidataErrorKind::Malformed: return "malformed: " + message;
    case WikidataErrorKind::Interrupted: return "interrupted";
  }
  return message;
}

}  // namespace ombrix::wikidata
