// The parse cache: hits hand out independent copies, failures are never
// stored, eviction is first-in first-out, colliding digests never share an
// entry, and concurrent use gives every thread the same trees.
#include "graph/languages/cypher/parse_cache.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/mod.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::cypher {
namespace {

// A stand-in parser: one Return clause whose limit_hint is the text length,
// so trees of different texts differ; "bad" texts fail.
struct CountingParser {
  std::atomic<int> calls{0};
  Expected<Query, GraphError> operator()(std::string_view text) {
    ++calls;
    if (text.starts_with("bad"))
      return unexpected(GraphError(graph_error::CypherSyntax{1, 1, "nope"}));
    Query q;
    ReturnClause r;
    r.limit_hint = text.size();
    q.clauses.push_back(clause::Return{std::move(r)});
    return q;
  }
};

size_t hint(const Query& q) { return *q.clauses[0].as<clause::Return>()->body.limit_hint; }

TEST(CypherParseCache, SipHashVectors) {
  // Published SipHash-2-4 vectors: key 00..0f, message 00..(n-1).
  std::string msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash24("", k0, k1), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(msg.substr(0, 1), k0, k1), 0x74f839c593dc67fdULL);
  EXPECT_EQ(siphash24(msg, k0, k1), 0xa129ca6149be45e5ULL);
  EXPECT_NE(parse_cache_key("RETURN 1"), parse_cache_key("return 1"));
  EXPECT_NE(parse_cache_key("RETURN 1"), parse_cache_key("RETURN  1"));
}

TEST(CypherParseCache, HitsAreIndependentCopiesAndFailuresAreNotKept) {
  ParseCache cache;
  CountingParser p;
  auto parse = [&](std::string_view t) { return p(t); };
  auto a = cache.get_or_parse("RETURN 1", parse);
  ASSERT_TRUE(a.has_value());
  a->clauses[0].as<clause::Return>()->body.distinct = true;
  auto b = cache.get_or_parse("RETURN 1", parse);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->clauses[0].as<clause::Return>()->body.distinct);
  EXPECT_EQ(p.calls, 1);
  for (int i = 0; i < 2; ++i) {
    auto bad = cache.get_or_parse("bad text", parse);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Cypher syntax error at line 1, col 1: nope");
  }
  EXPECT_EQ(p.calls, 3);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(CypherParseCache, CollidingDigestsNeverServeAnotherText) {
  ParseCache cache(kParseCacheCapacity, [](std::string_view) -> uint64_t { return 42; });
  CountingParser p;
  auto parse = [&](std::string_view t) { return p(t); };
  EXPECT_EQ(hint(*cache.get_or_parse("RETURN 1", parse)), 8u);
  EXPECT_EQ(hint(*cache.get_or_parse("RETURN 12", parse)), 9u);
  EXPECT_EQ(hint(*cache.get_or_parse("RETURN 1", parse)), 8u);
  EXPECT_EQ(p.calls, 3);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(CypherParseCache, EvictsByFirstInsertion) {
  ParseCache cache;
  CountingParser p;
  auto parse = [&](std::string_view t) { return p(t); };
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(cache.get_or_parse("q" + std::to_string(i), parse));
  // A hit on the oldest text does not move it.
  ASSERT_TRUE(cache.get_or_parse("q0", parse));
  EXPECT_EQ(p.calls, 256);
  ASSERT_TRUE(cache.get_or_parse("q256", parse));
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.contains("q0"));
  EXPECT_TRUE(cache.contains("q1"));
  EXPECT_TRUE(cache.contains("q256"));
  // Parsed again, the first text enters at the back and q1 goes.
  ASSERT_TRUE(cache.get_or_parse("q0", parse));
  EXPECT_FALSE(cache.contains("q1"));
  EXPECT_EQ(p.calls, 258);
}

// The text of what a RETURN query projects, for comparing trees.
std::string projected(const Query& q) {
  std::string out;
  for (const Clause& c : q.clauses)
    if (const auto* r = c.as<clause::Return>())
      for (const auto& item : r->body.items) out += debug_text(item);
  return out;
}

TEST(CypherParseCache, ConcurrentUseGivesTheSameTrees) {
  ParseCache cache;
  const ParseCache::ParseFn parse = [](std::string_view t) { return parse_cypher(t); };
  std::vector<std::string> texts, expected;
  for (int i = 0; i < 300; ++i) {
    texts.push_back("RETURN " + std::to_string(i) + " * x + [y, '" + std::string(size_t(i % 7), 'z') +
                    "'] AS c" + std::to_string(i));
    expected.push_back(projected(*parse_cypher(texts.back())));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (size_t k = 0; k < texts.size(); ++k) {
          const size_t i = (k * 7 + static_cast<size_t>(t) * 31) % texts.size();
          auto q = cache.get_or_parse(texts[i], parse);
          if (!q || projected(*q) != expected[i]) ++wrong;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cache.size(), 256u);
}

}  // namespace
}  // namespace ombrix::cypher
