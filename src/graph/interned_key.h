// Interned keys: node types, connection types and property names as 64-bit
// FNV-1a hashes of their UTF-8 bytes.
//
// A key is computed from a name anywhere, without a table; keys compare and
// hash as plain integers and no operation on keys ever compares names. Each
// graph keeps one StringInterner that maps its keys back to their names.
//
// In the binary record encoding a key is written as its name and hashed again
// when read. Two thread-local slots connect encoder and decoder to an
// interner for the duration of one save or one load:
// - the serialize slot: writing a key resolves the name there;
// - the load slot: reading a key registers the name there.
// Install them with SerializeInternerScope / LoadInternerScope, which empty
// the slot again on every way out of the scope. The encoding's key reader and
// writer are in graph/io/key_codec.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"

namespace ombrix {

using InternedKey = uint64_t;

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a 64 of the name's bytes, byte for byte (no folding, no trimming).
constexpr InternedKey intern_key(std::string_view name) {
  uint64_t h = kFnvOffsetBasis;
  for (char c : name) {
    h ^= static_cast<uint8_t>(c);
    h *= kFnvPrime;
  }
  return h;
}

static_assert(intern_key("id") == 0x08b72e07b55c3ac0ULL);
static_assert(intern_key("title") == 0xda31296c0c1b6029ULL);
static_assert(intern_key("") == 0xcbf29ce484222325ULL);

inline constexpr InternedKey kIdKey = intern_key("id");
inline constexpr InternedKey kTitleKey = intern_key("title");

// The name a key resolves to when its interner does not hold it.
inline constexpr std::string_view kUnknownKeyName = "<unknown>";

// Maps keys back to names. Only grows. The first name registered for a key
// stays; a later, different name with the same hash is not compared and
// silently shares the key.
class StringInterner {
 public:
  using Map = absl::flat_hash_map<InternedKey, std::string>;
  using const_iterator = Map::const_iterator;

  // The key of `name`; registers the name when the key is new.
  InternedKey get_or_intern(std::string_view name);
  // Registers `name` under `key` unless the key is present already.
  void insert_if_absent(InternedKey key, std::string_view name);

  // The stored name. For a key never registered: one line
  // "BUG: InternedKey {key} not found in StringInterner ({size} entries)" on
  // standard error and the name "<unknown>"; nothing is added.
  const std::string& resolve(InternedKey key) const;
  // The stored name or nullptr, silently.
  const std::string* try_resolve(InternedKey key) const;
  bool contains(InternedKey key) const { return names_.contains(key); }

  size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  // Entries (key, name) in no defined order.
  const_iterator begin() const { return names_.begin(); }
  const_iterator end() const { return names_.end(); }

 private:
  Map names_;
};

// ---- thread-local slots -----------------------------------------------------

// The interner of the calling thread's serialize slot, or nullptr.
const StringInterner* serialize_interner();
// The interner of the calling thread's load slot, or nullptr.
StringInterner* load_interner();

// Installs an interner in the calling thread's serialize slot for the
// lifetime of the scope. On exit the slot gets back what it held before the
// scope, which is the empty slot unless scopes are nested.
class SerializeInternerScope {
 public:
  explicit SerializeInternerScope(const StringInterner& interner);
  ~SerializeInternerScope();
  SerializeInternerScope(const SerializeInternerScope&) = delete;
  SerializeInternerScope& operator=(const SerializeInternerScope&) = delete;

 private:
  const StringInterner* previous_;
};

// Installs an interner in the calling thread's load slot for the lifetime of
// the scope; restores the previous content (normally: empty) on exit.
class LoadInternerScope {
 public:
  explicit LoadInternerScope(StringInterner& interner);
  ~LoadInternerScope();
  LoadInternerScope(const LoadInternerScope&) = delete;
  LoadInternerScope& operator=(const LoadInternerScope&) = delete;

 private:
  StringInterner* previous_;
};

// The key of `name`; registers the name in the load slot's interner when one
// is installed and lacks the key.
InternedKey intern_for_load(std::string_view name);

}  // namespace ombrix
