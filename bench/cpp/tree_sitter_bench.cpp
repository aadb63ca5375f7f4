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
//   OMBRIX_BENCH_C_CORPUS    .h files (the system's headers)
//   OMBRIX_BENCH_CPP_CORPUS  .hpp files (the system's C++ headers)
//   OMBRIX_BENCH_JAVA_CORPUS .java files (generated)
//   OMBRIX_BENCH_CS_CORPUS   .cs files (generated)
//   OMBRIX_BENCH_JS_CORPUS   .js files (generated)
//   OMBRIX_BENCH_SWIFT_CORPUS .swift files (generated)
//   OMBRIX_BENCH_DART_CORPUS .dart files (generated)
//   OMBRIX_BENCH_CSS_CORPUS  .css files (the installed documentation's)
//   OMBRIX_BENCH_PHP_CORPUS  .php files (generated)
//   OMBRIX_BENCH_HTML_CORPUS .html files (the installed documentation's)
// A corpus whose variable is unset is skipped. The typescript grammar lives in
// its wheel, so this binary starts an interpreter once to read its language.
//
// BM_ParseFiles runs the corpus's language parser over the same files
// (`LanguageParser::parse_files`: reading, the skip checks, parsing, the
// tree walk and the records, without any conversion to Python) on the
// parser pool, whose size OMBRIX_PARSER_THREADS sets for the process; the
// caller runs the binary once per thread count.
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
#include "code_tree/parsers/registry.h"

namespace ombrix::code_tree {
namespace {

struct Corpus {
  std::vector<std::string> paths;
  std::vector<std::string> texts;
  size_t bytes = 0;
};

struct CorpusSpec {
  const char* env;
  const char* extension;
  Grammar grammar;
  const char* language;
};

constexpr CorpusSpec kCorpora[] = {
    {"OMBRIX_BENCH_PY_CORPUS", ".py", Grammar::Python, "python"},
    {"OMBRIX_BENCH_TS_CORPUS", ".ts", Grammar::TypeScript, "typescript"},
    {"OMBRIX_BENCH_GO_CORPUS", ".go", Grammar::Go, "go"},
    {"OMBRIX_BENCH_RS_CORPUS", ".rs", Grammar::Rust, "rust"},
    {"OMBRIX_BENCH_C_CORPUS", ".h", Grammar::C, "c"},
    {"OMBRIX_BENCH_CPP_CORPUS", ".hpp", Grammar::Cpp, "cpp"},
    {"OMBRIX_BENCH_JAVA_CORPUS", ".java", Grammar::Java, "java"},
    {"OMBRIX_BENCH_CS_CORPUS", ".cs", Grammar::CSharp, "csharp"},
    {"OMBRIX_BENCH_JS_CORPUS", ".js", Grammar::JavaScript, "javascript"},
    {"OMBRIX_BENCH_SWIFT_CORPUS", ".swift", Grammar::Swift, "swift"},
    {"OMBRIX_BENCH_DART_CORPUS", ".dart", Grammar::Dart, "dart"},
    {"OMBRIX_BENCH_CSS_CORPUS", ".css", Grammar::Css, "css"},
    {"OMBRIX_BENCH_PHP_CORPUS", ".php", Grammar::Php, "php"},
    {"OMBRIX_BENCH_HTML_CORPUS", ".html", Grammar::Html, "html"},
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
    corpus->paths.push_back(p.string());
    corpus->bytes += s.str().size();
    corpus->texts.push_back(std::move(s).str());
  }
  return corpus;
}

// A language of the typescript wheel ("language_typescript", "language_tsx"),
// through an interpreter kept for the process.
const TSLanguage* language_from_wheel(const char* function, const char* wheel = "tree_sitter_typescript") {
  static const bool started = (Py_Initialize(), true);
  (void)started;
  PyObject* module = PyImport_ImportModule(wheel);
  PyObject* capsule = module ? PyObject_CallMethod(module, function, nullptr) : nullptr;
  void* p = capsule ? PyCapsule_GetPointer(capsule, "tree_sitter.Language") : nullptr;
  if (!p) PyErr_Print();
  return static_cast<const TSLanguage*>(p);
}

const TSLanguage* language_of(Grammar g) {
  if (g == Grammar::TypeScript || g == Grammar::Tsx) {
    static const bool registered = [] {
      const TSLanguage* ts = language_from_wheel("language_typescript");
      const TSLanguage* tsx = language_from_wheel("language_tsx");
      return ts && tsx && register_grammar(Grammar::TypeScript, ts) && register_grammar(Grammar::Tsx, tsx);
    }();
    if (!registered) return nullptr;
  }
  if (g == Grammar::Php || g == Grammar::Html) {
    static const bool php = [] {
      const TSLanguage* l = language_from_wheel("language_php", "tree_sitter_php");
      return l && register_grammar(Grammar::Php, l);
    }();
    static const bool html = [] {
      const TSLanguage* l = language_from_wheel("language", "tree_sitter_html");
      return l && register_grammar(Grammar::Html, l);
    }();
    if (!(g == Grammar::Php ? php : html)) return nullptr;
  }
  auto l = grammar_language(g);
  return l ? *l : nullptr;
}

const Corpus* corpus_at(int64_t index) {
  static const Corpus* corpora[std::size(kCorpora)] = {};
  static bool loaded[std::size(kCorpora)] = {};
  if (!loaded[index]) {
    corpora[index] = load_corpus(kCorpora[index]);
    loaded[index] = true;
  }
  return corpora[index];
}

void BM_TreeSitterParse(benchmark::State& state) {
  const CorpusSpec& spec = kCorpora[state.range(0)];
  const int threads = static_cast<int>(state.range(1));
  const Corpus* corpus = corpus_at(state.range(0));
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

void BM_ParseFiles(benchmark::State& state) {
  const CorpusSpec& spec = kCorpora[state.range(0)];
  const Corpus* corpus = corpus_at(state.range(0));
  if (corpus == nullptr || corpus->texts.empty()) {
    state.SkipWithError((std::string(spec.env) + " names no corpus").c_str());
    return;
  }
  std::unique_ptr<LanguageParser> parser = make_language_parser(spec.language);
  for (Grammar g : parser->grammars()) {
    if (language_of(g) == nullptr) {
      state.SkipWithError("the grammar does not load");
      return;
    }
  }
  const std::string root = std::getenv(spec.env);
  size_t records = 0;
  for (auto _ : state) {
    TextResult<ParseResult> got = parser->parse_files(corpus->paths, root);
    if (!got) {
      state.SkipWithError(got.error().c_str());
      return;
    }
    records = got->files.size() + got->functions.size() + got->types.size() + got->enums.size() +
              got->traits.size() + got->impls.size() + got->fields.size() + got->constants.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus->texts.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus->bytes));
  state.counters["files"] = static_cast<double>(corpus->texts.size());
  state.counters["records"] = static_cast<double>(records);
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
    benchmark::RegisterBenchmark("BM_ParseFiles", BM_ParseFiles)
        ->Args({static_cast<int64_t>(c)})
        ->ArgNames({"corpus"})
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
}

const int registered = (register_all(), 0);

}  // namespace
}  // namespace ombrix::code_tree
