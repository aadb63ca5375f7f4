// Interned keys, the string interner and keys in the binary record encoding.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph/interned_key.h"
#include "graph/io/key_codec.h"

namespace ombrix {
namespace {

// A second FNV-1a 64, written differently on purpose: decimal constants,
// 128-bit arithmetic and the prime as 2^40 + 435 (shift and add).
uint64_t reference_fnv1a(std::string_view s) {
  // The 128-bit accumulator keeps the carries of the multiply until the mask drops them. The loop
  // does not touch it for an empty input, so the start value is then the result.
  unsigned __int128 h = 14695981039346656037ULL;
  const unsigned __int128 mask = ~uint64_t(0);
  // Reading bytes as unsigned char keeps 0x80 and above from being sign-extended, which would flip
  // the upper bits of h as well.
  for (unsigned char b : s) {
    h ^= b;
    // Before this step h is below 2^64, so h << 40 stays below 2^104 and h * 435 below 2^73. The
    // sum fits in 128 bits, and the mask then reduces it modulo 2^64.
    h = ((h << 40) + h * 435) & mask;
  }
  return uint64_t(h);
}

// Picks a range first and then a code point inside it, so the 32 control codes come up as often as
// the huge astral range. The length counts code points, not bytes, and may be 0.
std::string random_name(std::mt19937_64& rng) {
  // Mixed code points: ASCII, Latin-1, CJK, astral, and the odd control byte.
  static const std::pair<char32_t, char32_t> ranges[] = {
      {0x20, 0x7e}, {0x00, 0x1f}, {0xa0, 0x24f}, {0x4e00, 0x9fff}, {0x1f300, 0x1f64f}, {0x10000, 0x10ffff}};
  std::uniform_int_distribution<int> len_dist(0, 24);
  // The bounds are inclusive indices into the six ranges above; adding or removing a range means
  // changing the 5.
  std::uniform_int_distribution<int> range_dist(0, 5);
  std::string s;
  int len = len_dist(rng);
  for (int i = 0; i < len; ++i) {
    auto [lo, hi] = ranges[range_dist(rng)];
    // Both ends can be drawn. No range reaches the surrogates U+D800 to U+DFFF, which have no
    // valid UTF-8 form.
    std::uniform_int_distribution<uint32_t> cp(lo, hi);
    append_utf8(s, cp(rng));
  }
  return s;
}

// Builds the expected encoding of a string by hand: a u64 byte length, low byte first, then the
// raw bytes. "abc" becomes 03, seven zero bytes, 61 62 63, which is 11 bytes.
std::vector<uint8_t> string_record(std::string_view s) {
  std::vector<uint8_t> out;
  uint64_t n = s.size();
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(n >> (8 * i)));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The text must match the interner's stderr line exactly, final newline included, since the tests
// compare the whole captured output. `entries` is the interner's size at the moment of the failed
// lookup.
std::string not_found_line(InternedKey key, size_t entries) {
  return "BUG: InternedKey " + std::to_string(key) + " not found in StringInterner (" + std::to_string(entries) +
         " entries)\n";
}

// ---- hashing -----------------------------------------------------------------

TEST(InternedKeyHash, KnownKeys) {
  struct Case {
    std::string_view name;
    uint64_t key;
  };
  for (const Case& c : std::vector<Case>{{"id", 0x08b72e07b55c3ac0ULL},
                                         {"title", 0xda31296c0c1b6029ULL},
                                         {"", 0xcbf29ce484222325ULL},
                                         {"a", 0xaf63dc4c8601ec8cULL},
                                         {"foobar", 0x85944171f73967e8ULL}}) {
    EXPECT_EQ(intern_key(c.name), c.key) << c.name;
  }
  // The constant has to equal the computed hash, or lookups by kIdKey would miss entries interned
  // under the name "id".
  EXPECT_EQ(kIdKey, intern_key("id"));
  // Byte for byte: no case folding, no trimming.
  EXPECT_NE(intern_key("Id"), intern_key("id"));
  EXPECT_NE(intern_key("id "), intern_key("id"));
}

TEST(InternedKeyHash, MatchesAnIndependentReferenceOnRandomNames) {
  // A fixed seed makes a failing name come up again on the next run.
  std::mt19937_64 rng(20240229);
  int non_ascii = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string name = random_name(rng);
    // Counts bytes, not names. The check after the loop proves that the sample held bytes of 0x80
    // and above, where signed and unsigned char handling would give different hashes.
    for (unsigned char c : name) non_ascii += c >= 0x80;
    ASSERT_EQ(intern_key(name), reference_fnv1a(name)) << debug_quote(name);
  }
  EXPECT_GT(non_ascii, 0);
  // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string would
  // end after "a".
  std::string with_nul("a\0b", 3);
  EXPECT_EQ(intern_key(with_nul), reference_fnv1a(with_nul));
}

// ---- the interner ------------------------------------------------------------

TEST(StringInterner, GetOrInternStoresOneEntryPerKey) {
  StringInterner in;
  InternedKey a = in.get_or_intern("Person");
  EXPECT_EQ(in.get_or_intern("Person"), a);
  EXPECT_EQ(a, intern_key("Person"));
  EXPECT_EQ(in.size(), 1u);
  in.get_or_intern("name");
  EXPECT_EQ(in.size(), 2u);
  EXPECT_EQ(in.resolve(a), "Person");

  // The first name stays for a key; a later name is not compared.
  in.insert_if_absent(a, "Impostor");
  EXPECT_EQ(in.resolve(a), "Person");

  // Walking the interner must give pairs whose key is the hash of the stored name. This would also
  // fail if "Impostor" had replaced "Person" above.
  size_t seen = 0;
  for (const auto& [key, name] : in) {
    EXPECT_EQ(key, intern_key(name));
    ++seen;
  }
  EXPECT_EQ(seen, 2u);
}

TEST(StringInterner, ResolveOfUnknownKeyPrintsOneLineAndAddsNothing) {
  StringInterner in;
  in.get_or_intern("x");
  // Capture has to start before the lookup, because resolve prints the line during the call.
  testing::internal::CaptureStderr();
  const std::string& name = in.resolve(42);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(name, "<unknown>");
  EXPECT_EQ(err, not_found_line(42, 1));
  // A failed lookup leaves the table as it was: 42 is not stored with the placeholder name, and
  // try_resolve reports the miss as null.
  EXPECT_EQ(in.size(), 1u);
  EXPECT_FALSE(in.contains(42));
  EXPECT_EQ(in.try_resolve(42), nullptr);

  // The counterpart: resolving a known key prints nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(in.resolve(intern_key("x")), "x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- slots -------------------------------------------------------------------

TEST(InternerSlots, ScopesInstallAndEmptyTheSlots) {
  StringInterner a, b;
  EXPECT_EQ(serialize_interner(), nullptr);
  EXPECT_EQ(load_interner(), nullptr);
  {
    SerializeInternerScope s(a);
    LoadInternerScope l(b);
    EXPECT_EQ(serialize_interner(), &a);
    EXPECT_EQ(load_interner(), &b);
    {
      // A nested scope takes over the slot, and its end brings back the outer interner instead of
      // clearing the slot.
      SerializeInternerScope inner(b);
      EXPECT_EQ(serialize_interner(), &b);
    }
    EXPECT_EQ(serialize_interner(), &a);
    // Slots are per thread.
    const StringInterner* other_serialize = &a;
    // Both variables start out non-null, so finding null after the join shows that the thread
    // really read empty slots.
    StringInterner* other_load = &b;
    std::thread([&] {
      other_serialize = serialize_interner();
      other_load = load_interner();
    }).join();
    EXPECT_EQ(other_serialize, nullptr);
    EXPECT_EQ(other_load, nullptr);
  }
  EXPECT_EQ(serialize_interner(), nullptr);
  EXPECT_EQ(load_interner(), nullptr);
}

// intern_for_load returns the hash with or without an installed interner; registering the name is
// a side effect that needs a live LoadInternerScope. The repeated "City" adds no second entry, and
// "after" comes too late to be stored.
TEST(InternerSlots, InternForLoadRegistersOnlyInAnInstalledInterner) {
  StringInterner in;
  EXPECT_EQ(intern_for_load("lonely"), intern_key("lonely"));
  EXPECT_EQ(in.size(), 0u);
  {
    LoadInternerScope scope(in);
    EXPECT_EQ(intern_for_load("City"), intern_key("City"));
    intern_for_load("City");
  }
  EXPECT_EQ(in.size(), 1u);
  EXPECT_EQ(in.resolve(intern_key("City")), "City");
  intern_for_load("after");
  EXPECT_EQ(in.size(), 1u);
}

// ---- keys in the encoding ----------------------------------------------------

// Writes the keys under a serialize scope with a byte budget; the scope ends
// with the function, on the error path too.
BinrecResult<uint64_t> checked_key_size(const StringInterner& in, const std::vector<InternedKey>& keys,
                                        uint64_t budget) {
  SerializeInternerScope scope(in);
  return binrec_checked_size(
      [&](auto& enc) -> BinrecStatus {
        // Stops at the first key that fails and passes its error on, so later keys are not encoded
        // once the budget is exceeded.
        for (InternedKey k : keys)
          if (auto r = write_key(enc, k); !r) return r;
        return {};
      },
      budget);
}

// Writing turns a key into its name through the serialize interner, and reading hashes the name
// back into a key while filling the load interner. The two scopes do not overlap, so the load
// starts with an empty table.
TEST(InternedKeyEncoding, WritesTheNameAndReadsTheHashBack) {
  StringInterner graph;
  const InternedKey person = graph.get_or_intern("Person");
  const InternedKey accent = graph.get_or_intern("caf\xc3\xa9");
  // Hashed but not put into `graph`, so the write below cannot find a name for it.
  const InternedKey missing = intern_key("never registered");

  std::vector<uint8_t> bytes;
  std::string err;
  {
    SerializeInternerScope scope(graph);
    VecWriter w{bytes};
    BinrecEncoder<VecWriter> enc(w);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(write_key(enc, person));
    // An unregistered key does not fail the write; it prints the not-found line and stores
    // "<unknown>" as the name.
    ASSERT_TRUE(write_key(enc, missing));
    ASSERT_TRUE(write_key(enc, accent));
    err = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(err, not_found_line(missing, 2));
  std::vector<uint8_t> expected = string_record("Person");
  for (const auto& part : {string_record("<unknown>"), string_record("caf\xc3\xa9")})
    expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(bytes, expected);

  StringInterner loaded;
  {
    LoadInternerScope scope(loaded);
    BinrecReader reader(bytes);
    EXPECT_EQ(*read_key(reader), person);
    // A name unknown at write time reads back as the key of "<unknown>".
    EXPECT_EQ(*read_key(reader), intern_key("<unknown>"));
    EXPECT_EQ(*read_key(reader), accent);
    EXPECT_EQ(reader.remaining(), 0u);
  }
  EXPECT_EQ(load_interner(), nullptr);
  // The three entries are "Person", "<unknown>" and the accented name: the placeholder is
  // registered like an ordinary name.
  EXPECT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded.resolve(accent), "caf\xc3\xa9");
}

TEST(InternedKeyEncoding, KeyCountsEightPlusNameLengthAgainstTheBudget) {
  StringInterner graph;
  const InternedKey k = graph.get_or_intern("label");  // 8 + 5 bytes
  // Two keys of 13 bytes make 26, so a budget equal to the size is still accepted.
  auto exact = checked_key_size(graph, {k, k}, 26);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(*exact, 26u);
  EXPECT_EQ(serialize_interner(), nullptr);

  // The first key uses 13 of the 25 bytes and leaves 12, one too few for the second.
  auto short_by_one = checked_key_size(graph, {k, k}, 25);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().kind(), BinrecError::Kind::SizeLimit);
  // The scope ended with the early error return.
  EXPECT_EQ(serialize_interner(), nullptr);
}

// Without a serialize interner a key has no name to write, so write_key returns an error before a
// single byte reaches the output, length prefix included.
TEST(InternedKeyEncoding, WritingWithoutSerializeInternerIsTheBugError) {
  ASSERT_EQ(serialize_interner(), nullptr);
  std::vector<uint8_t> bytes;
  VecWriter w{bytes};
  BinrecEncoder<VecWriter> enc(w);
  auto r = write_key(enc, kIdKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "BUG: SERIALIZE_INTERNER not set during InternedKey serialization");
  EXPECT_TRUE(bytes.empty());
}

TEST(InternedKeyEncoding, FailedReadsRegisterNothing) {
  std::vector<uint8_t> past_end = string_record("abc");
  // The length prefix still says 3 while two bytes follow it.
  past_end.pop_back();
  // Three bytes of an eight-byte length: the input ends inside the prefix itself.
  std::vector<uint8_t> cut_length = {3, 0, 0};
  // The length is right here, but 0xff cannot occur in UTF-8, so the failure comes from checking
  // the text.
  std::vector<uint8_t> bad_utf8 = string_record("ab\xff");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    BinrecError::Kind kind;
  };
  // Shared by the three cases, so the final size of 0 covers them together.
  StringInterner loaded;
  for (const Case& c : std::vector<Case>{{"past_end", past_end, BinrecError::Kind::UnexpectedEof},
                                         {"cut_length", cut_length, BinrecError::Kind::UnexpectedEof},
                                         {"bad_utf8", bad_utf8, BinrecError::Kind::InvalidUtf8}}) {
    SCOPED_TRACE(c.name);
    // The lambda ends the scope on return, which lets the loop check that a failed read still
    // empties the slot.
    auto read_under_scope = [&]() -> BinrecResult<InternedKey> {
      LoadInternerScope scope(loaded);
      BinrecReader reader(c.bytes);
      return read_key(reader);
    };
    auto r = read_under_scope();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(load_interner(), nullptr);
  }
  EXPECT_EQ(loaded.size(), 0u);
}

TEST(InternedKeyEncoding, ReadingWithoutLoadInternerReturnsTheKeyOnly) {
  StringInterner earlier;
  { LoadInternerScope scope(earlier); }  // installed once, then gone
  ASSERT_EQ(load_interner(), nullptr);
  // With no interner installed the read still succeeds, and the name is hashed but not kept.
  // `earlier` staying empty shows that its ended scope left no link behind.
  std::vector<uint8_t> bytes = string_record("Movie");
  BinrecReader reader(bytes);
  auto k = read_key(reader);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(*k, intern_key("Movie"));
  EXPECT_EQ(earlier.size(), 0u);
}

}  // namespace
}  // namespace ombrix
