/*
 * Maps interned keys back to their names and makes one such table reachable per thread while keys
 * are written or loaded. intern_key needs only the name, so the table serves the way back. The
 * scope objects set a thread's table pointer and restore the previous one when destroyed, so
 * nested scopes must end in reverse order. key_name_for_write and intern_for_load read those
 * pointers.
 */
#include "graph/interned_key.h"

#include <cinttypes>
#include <cstdio>

#include "graph/io/key_codec.h"

namespace ombrix {

namespace {

thread_local const StringInterner* t_serialize_interner = nullptr;
thread_local StringInterner* t_load_interner = nullptr;

// The static string lets resolve return a reference that outlives the call.
const std::string& unknown_name() {
  static const std::string name(kUnknownKeyName);
  return name;
}

}  // namespace

InternedKey StringInterner::get_or_intern(std::string_view name) {
  const InternedKey key = intern_key(name);
  insert_if_absent(key, name);
  return key;
}

// A key already present keeps its first name.
void StringInterner::insert_if_absent(InternedKey key, std::string_view name) {
  // try_emplace copies the name only when the key is new.
  names_.try_emplace(key, name);
}

const std::string& StringInterner::resolve(InternedKey key) const {
  if (const std::string* name = try_resolve(key)) return *name;
  std::fprintf(stderr, "BUG: InternedKey %" PRIu64 " not found in StringInterner (%zu entries)\n", key,
               names_.size());
  return unknown_name();
}

const std::string* StringInterner::try_resolve(InternedKey key) const {
  auto it = names_.find(key);
  return it == names_.end() ? nullptr : &it->second;
}

const StringInterner* serialize_interner() { return t_serialize_interner; }
StringInterner* load_interner() { return t_load_interner; }

// Only the address is kept, so the interner must outlive the scope.
SerializeInternerScope::SerializeInternerScope(const StringInterner& interner)
    : previous_(t_serialize_interner) {
  t_serialize_interner = &interner;
}
SerializeInternerScope::~SerializeInternerScope() { t_serialize_interner = previous_; }

LoadInternerScope::LoadInternerScope(StringInterner& interner) : previous_(t_load_interner) {
  t_load_interner = &interner;
}
LoadInternerScope::~LoadInternerScope() { t_load_interner = previous_; }

InternedKey intern_for_load(std::string_view name) {
  const InternedKey key = intern_key(name);
  // Without a load scope the key is still returned, but its name is not recorded.
  if (StringInterner* interner = t_load_interner) interner->insert_if_absent(key, name);
  return key;
}

BinrecResult<std::string_view> key_name_for_write(InternedKey key) {
  const StringInterner* interner = t_serialize_interner;
  if (interner == nullptr)
    return unexpected(BinrecError::custom("BUG: SERIALIZE_INTERNER not set during InternedKey serialization"));
  return std::string_view(interner->resolve(key));
}

}  // namespace ombrix
