// Interned keys in the binary record encoding: a key is written as its name
// (resolved through the calling thread's serialize slot) and read back by
// hashing the name again (registered in the load slot); see interned_key.h
// for the slots and their scopes. Kept apart from interned_key.h so that the
// files that only compare or hash keys do not compile the record codec.
#pragma once

#include <string_view>
#include <utility>

#include "graph/interned_key.h"
#include "graph/io/binrec.h"

namespace ombrix {

// The name that writing `key` puts into the encoding, resolved through the
// serialize slot ("<unknown>" with the stderr line for a missing key), or the
// error "BUG: SERIALIZE_INTERNER not set during InternedKey serialization"
// when the slot is empty.
BinrecResult<std::string_view> key_name_for_write(InternedKey key);

// Writes a key as its name (u64 length + bytes; counts 8 + the name's length
// against a budget). Also the form of a key of a map.
template <class Sink>
BinrecStatus write_key(BinrecEncoder<Sink>& enc, InternedKey key) {
  auto name = key_name_for_write(key);
  if (!name) return unexpected(std::move(name).error());
  return enc.str(*name);
}

// Reads a key written as its name and hashes it; registers the name in the
// load slot (see intern_for_load). Truncated input and invalid UTF-8 fail
// with the encoding's errors, and then nothing is registered.
template <class Source>
BinrecResult<InternedKey> read_key(BinrecDecoder<Source>& dec) {
  auto name = dec.string();
  if (!name) return unexpected(std::move(name).error());
  return intern_for_load(*name);
}

}  // namespace ombrix
