// The floor of every code-tree parser: bare ts_parser_parse over a corpus, no
// file reading and no tree walk, on 1, 2, 4, ... threads up to the
// processors (each thread with its own parser, files handed out one at a
// time). A language parser's files per second are measured against it.
//
// Corpora are directories named by environment variables, so that the peer
// (bench/code_tree_parse_bench.py, which generates them and runs this with
// py-tree-sitter beside it) parses the very same texts:
//   OMBRIX_BENCH_PY_CORPUS   .py files (the Python standard library)
//   OMBRIX_BENCH_TS_CORPUS   .ts files (generated)
//   OMBRIX_BENCH_GO_CORPUS   .go files (generated)
//   OMBRIX_BENCH_RS_CORPUS   .rs files (generated)
// A corpus whose variable is unset is skipped. The typescript grammar lives in
// its wheel, so this binary starts an interpreter once to read its language.
#include <Python.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tree_sitter/api.h>

#include "code_tree/parsers/grammars.h"

namespace ombrix::code_tree {
namespace {

struct Corpus {
  std::vector<std::string> texts;
  size_t bytes = 0;
};

struct CorpusSpec {
  const char* env;
  const char* extension;
  Grammar grammar;
};

constexpr CorpusSpec kCorpora[] = {
    {"OMBRIX_BENCH_PY_CORPUS", ".py", Grammar::Python},
    {"OMBRIX_BENCH_TS_CORPUS", ".ts", Grammar::TypeScript},
    {"OMBRIX_BENCH_GO_CORPUS", ".go", Grammar::Go},
    {"OMBRIX_BENCH_RS_CORPUS", ".rs", Grammar::Rust},
};

const Corpus* load_corpus(const CorpusSpec& spec) {
  const char* dir = std::getenv(spec.env);
  if (dir == nullptr || *dir == '\0') return nullptr;
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == spec.extension) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  auto* corpus = new Corpus;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    corpus->bytes += s.str().size();
    corpus->texts.push_back(std::move(s).str());
  }
  return corpus;
}

// The typescript language from its wheel, through an interpreter kept for the
// process.
const TSLanguage* typescript_from_wheel() {
  static const TSLanguage* language = [] () -> const TSLanguage* {
    Py_Initialize();
    PyObject* module = PyImport_ImportModule("tree_sitter_typescript");
    PyObject* capsule = module ? PyObject_CallMethod(module, "language_typescript", nullptr) : nullptr;
    void* p = capsule ? PyCapsule_GetPointer(capsule, "tree_sitter.Language") : nullptr;
    if (!p) PyErr_Print();
    return static_cast<const TSLanguage*>(p);
  }();
  return language;
}

const TSLanguage* language_of(Grammar g) {
  if (g == Grammar::TypeScript) {
    const TSLanguage* l = typescript_from_wheel();
    if (l && !register_grammar(g, l)) return nullptr;
  }
  auto l = grammar_language(g);
  return l ? *l : nullptr;
}

void BM_TreeSitterParse(benchmark::State& state) {
  const CorpusSpec& spec = kCorpora[state.range(0)];
  const int threads = static_cast<int>(state.range(1));
  static const Corpus* corpora[std::size(kCorpora)] = {};
  static bool loaded[std::size(kCorpora)] = {};
  if (!loaded[state.range(0)]) {
    corpora[state.range(0)] = load_corpus(spec);
    loaded[state.range(0)] = true;
  }
  const Corpus* corpus = corpora[state.range(0)];
  if (corpus == nullptr || corpus->texts.empty()) {
    state.SkipWithError((std::string(spec.env) + " names no corpus").c_str());
    return;
  }
  const TSLanguage* language = language_of(spec.grammar);
  if (language == nullptr) {
    state.SkipWithError("the grammar does not load");
    return;
  }
  std::atomic<size_t> error_trees = 0;
  for (auto _ : state) {
    std::atomic<size_t> next = 0;
    error_trees = 0;
    auto work = [&] {
      TSParser* parser = ts_parser_new();
      ts_parser_set_language(parser, language);
      for (size_t i; (i = next.fetch_add(1)) < corpus->texts.size();) {
        const std::string& text = corpus->texts[i];
        TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
        if (ts_node_has_error(ts_tree_root_node(tree))) error_trees.fetch_add(1);
        ts_tree_delete(tree);
      }
      ts_parser_delete(parser);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus->texts.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus->bytes));
  state.counters["files"] = static_cast<double>(corpus->texts.size());
  state.counters["error_trees"] = static_cast<double>(error_trees.load());
}

void register_all() {
  const int nproc = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts;
  for (int t = 1; t < nproc; t *= 2) counts.push_back(t);
  counts.push_back(nproc);
  for (size_t c = 0; c < std::size(kCorpora); ++c) {
    for (int t : counts) {
      benchmark::RegisterBenchmark("BM_TreeSitterParse", BM_TreeSitterParse)
          ->Args({static_cast<int64_t>(c), t})
          ->ArgNames({"corpus", "threads"})
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
}

const int registered = (register_all(), 0);

}  // namespace
}  // namespace ombrix::code_tree
