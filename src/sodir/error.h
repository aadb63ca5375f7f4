// The one error value of the offshore-directorate data set: the FactMaps
// client, the index file, the catalog, the layer fetch and the CSV
// preprocessing all fail with a SodirError. Its display text is what a
// refresh reports for a failed dataset and what Python sees as the message.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/result.h"
#include "graph/error.h"

namespace ombrix::sodir {

struct SodirError {
  // Variant order is part of the contract (the Python mapping keys on it).
  enum class Kind : uint8_t { Io, Http, RateLimited, BadResponse, Decode, UnknownDataset, Csv, Malformed };

  Kind kind = Kind::Io;
  std::string text;      // Io/Http: system or client text; Decode/Csv/Malformed: message;
                         // BadResponse: the URL; UnknownDataset: the name
  uint64_t retries = 0;  // RateLimited
  uint16_t status = 0;   // BadResponse

  static SodirError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static SodirError http(std::string t) { return {Kind::Http, std::move(t)}; }
  static SodirError rate_limited(uint64_t n) { return {Kind::RateLimited, {}, n}; }
  static SodirError bad_response(std::string url, uint16_t st) { return {Kind::BadResponse, std::move(url), 0, st}; }
  static SodirError decode(std::string t) { return {Kind::Decode, std::move(t)}; }
  static SodirError unknown_dataset(std::string name) { return {Kind::UnknownDataset, std::move(name)}; }
  static SodirError csv(std::string t) { return {Kind::Csv, std::move(t)}; }
  static SodirError malformed(std::string t) { return {Kind::Malformed, std::move(t)}; }
  // An I/O failure of the engine's file layer, with the system's wording.
  static SodirError from_graph_io(const GraphError& e);
  // errno, worded as the system words it.
  static SodirError from_errno(int err);

  std::string display() const;
};

template <class T>
using SodirResult = Expected<T, SodirError>;
using SodirStatus = Expected<void, SodirError>;

}  // namespace ombrix::sodir
