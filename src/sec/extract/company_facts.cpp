#include "sec/extract/company_facts.h"

#include <simdjson.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "graph/io/json_reader.h"

namespace ombrix::sec {

const std::array<std::string_view, 24> XBRL_CONCEPTS = {
    "Revenues",
    "RevenueFromContractWithCustomerExcludingAssessedTax",
    "CostOfRevenue",
    "GrossProfit",
    "OperatingIncomeLoss",
    "NetIncomeLoss",
    "EarningsPerShareBasic",
    "EarningsPerShareDiluted",
    "ResearchAndDevelopmentExpense",
    "SellingGeneralAndAdministrativeExpense",
    "Assets",
    "AssetsCurrent",
    "Liabilities",
    "LiabilitiesCurrent",
    "StockholdersEquity",
    "CashAndCashEquivalentsAtCarryingValue",
    "LongTermDebtNoncurrent",
    "RetainedEarningsAccumulatedDeficit",
    "NetCashProvidedByUsedInOperatingActivities",
    "NetCashProvidedByUsedInInvestingActivities",
    "NetCashProvidedByUsedInFinancingActivities",
    "CommonStockSharesOutstanding",
    "WeightedAverageNumberOfSharesOutstandingBasic",
    "WeightedAverageNumberOfDilutedSharesOutstanding",
};

namespace {

using json::Member;
using json::ReadResult;
using json::RecordShape;
using json::Value;

constexpr std::string_view kFactsFields[] = {"facts"};
constexpr RecordShape kFactsShape{"CompanyFacts", kFactsFields};
constexpr std::string_view kConceptFields[] = {"units"};
constexpr RecordShape kConceptShape{"Concept", kConceptFields};
constexpr std::string_view kFactFields[] = {"start", "end", "val", "fy", "fp", "frame", "form", "accn"};
constexpr RecordShape kFactShape{"RawFact", kFactFields};

// The members of a name-keyed object, a repeated name keeping its later
// value (at the later place).
ReadResult<std::vector<const Member*>> named_members(const Value& v) {
  if (!v.is_object()) return unexpected(json::invalid_type(v, "a map"));
  absl::flat_hash_map<std::string_view, size_t> last;
  for (size_t i = 0; i < v.members.size(); ++i) last[v.members[i].key] = i;
  std::vector<const Member*> out;
  out.reserve(last.size());
  for (size_t i = 0; i < v.members.size(); ++i) {
    if (last[v.members[i].key] == i) out.push_back(&v.members[i]);
  }
  return out;
}

ReadResult<int64_t> read_fy(const Value& v) {
  if (v.kind == json::Kind::Null) return int64_t{0};
  if (v.kind == json::Kind::Int) return v.int_value;
  if (v.kind == json::Kind::UInt) {
    if (v.uint_value > uint64_t(std::numeric_limits<int64_t>::max())) {
      return unexpected(json::invalid_value(v, "i64"));
    }
    return int64_t(v.uint_value);
  }
  return unexpected(json::invalid_type(v, "i64"));
}

ReadResult<FactRecord> read_fact(const Value& v, const std::string& tag, const std::string& unit) {
  FactRecord r;
  r.tag = tag;
  r.unit = unit;
  std::string* texts[] = {&r.start, &r.end, nullptr, nullptr, nullptr, &r.frame, &r.form, &r.accn};
  OB_TRY(json::read_record(v, kFactShape, [&](size_t i, const Value& f) -> ReadResult<void> {
    if (i == 2) {
      OB_ASSIGN_OR_RETURN(r.val, json::read_f64(f));
    } else if (i == 3) {
      OB_ASSIGN_OR_RETURN(r.fy, read_fy(f));
    } else if (i == 4) {
      OB_ASSIGN_OR_RETURN(std::optional<std::string> fp, json::read_optional_string(f));
      r.fp = fp.value_or(std::string());
    } else {
      OB_ASSIGN_OR_RETURN(*texts[i], json::read_string(f));
    }
    return {};
  }));
  return r;
}

bool wanted(std::string_view concept_name, std::span<const std::string_view> concepts) {
  if (concepts.empty()) return true;
  for (std::string_view c : concepts) {
    if (c == concept_name) return true;
  }
  return false;
}

// The precise reader: a tree that keeps every value's line and column, so
// its errors say where the document went wrong.
ReadResult<std::vector<FactRecord>> flatten_tree(std::string_view text, std::span<const std::string_view> concepts) {
  OB_ASSIGN_OR_RETURN(Value doc, json::parse(text, json::ParseOptions{.name_trailing = true}));
  OB_TRY(json::check_depth(doc, json::kMaxDepth));
  // The whole document is checked before any record is kept: an error
  // anywhere, in a wanted concept or not, fails it.
  std::vector<FactRecord> out;
  OB_TRY(json::read_record(doc, kFactsShape, [&](size_t, const Value& facts) -> ReadResult<void> {
    OB_ASSIGN_OR_RETURN(std::vector<const Member*> taxonomies, named_members(facts));
    for (const Member* tax : taxonomies) {
      OB_ASSIGN_OR_RETURN(std::vector<const Member*> concept_list, named_members(tax->value));
      for (const Member* c : concept_list) {
        const bool keep = wanted(c->key, concepts);
        const std::string tag = tax->key + ":" + c->key;
        OB_TRY(json::read_record(c->value, kConceptShape, [&](size_t, const Value& units) -> ReadResult<void> {
          OB_ASSIGN_OR_RETURN(std::vector<const Member*> unit_list, named_members(units));
          for (const Member* u : unit_list) {
            if (!u->value.is_array()) return unexpected(json::invalid_type(u->value, "a sequence"));
            for (const Value& fact : u->value.items) {
              OB_ASSIGN_OR_RETURN(FactRecord r, read_fact(fact, tag, u->key));
              if (keep) out.push_back(std::move(r));
            }
          }
          return {};
        }));
      }
    }
    return {};
  }));
  return out;
}

// The fast reader, over simdjson's validating DOM. It keeps the precise
// reader's rules (a repeated listed key or a wrong type rejects, a repeated
// name keeps its later value, records may come as objects or as arrays in
// field order, containers nest at most kMaxDepth - 1 deep) but reports no
// message: a document it refuses is read again by the precise reader, which
// words the error with its line and column. That second reading also accepts
// the few valid documents simdjson cannot hold (an integer beyond 64 bits,
// which the precise reader takes as a float; a leading byte-order mark), so
// both readers accept exactly the same documents.
namespace fast {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The accessors below are called after the type test, so none can fail;
// value_unsafe keeps them free of the library's throwing conversions.
simdjson::dom::object object_of(element v) { return v.get_object().value_unsafe(); }
simdjson::dom::array array_of(element v) { return v.get_array().value_unsafe(); }

// The members of a record, by field index; false on a repeated listed key,
// a failed field, or a value that is neither an object nor an array.
template <class F>
bool read_record(element v, std::span<const std::string_view> fields, F&& on_field) {
  if (v.type() == element_type::OBJECT) {
    uint64_t seen = 0;
    for (simdjson::dom::key_value_pair m : object_of(v)) {
      size_t i = 0;
      while (i < fields.size() && fields[i] != m.key) ++i;
      if (i == fields.size()) continue;
      const uint64_t bit = uint64_t{1} << i;
      if (seen & bit) return false;
      seen |= bit;
      if (!on_field(i, m.value)) return false;
    }
    return true;
  }
  if (v.type() == element_type::ARRAY) {
    size_t i = 0;
    for (element item : array_of(v)) {
      if (i == fields.size() || !on_field(i, item)) return false;
      ++i;
    }
    return true;
  }
  return false;
}

using Named = std::vector<std::pair<std::string_view, element>>;

// The members of a name-keyed object, a repeated name keeping its later
// value (at the later place), as the precise reader's named_members.
bool named_members(element v, Named& out) {
  out.clear();
  if (v.type() != element_type::OBJECT) return false;
  for (simdjson::dom::key_value_pair m : object_of(v)) out.emplace_back(m.key, m.value);
  if (out.size() < 2) return true;
  // Keeps each name's last member in place; entries after i are still the
  // original ones when i is looked at. Unit objects hold a name or two:
  // compared pairwise, they need no table.
  const auto keep_last = [&out](auto&& has_later) {
    size_t kept = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (!has_later(i)) out[kept++] = out[i];
    }
    out.resize(kept);
  };
  if (out.size() <= 8) {
    keep_last([&out](size_t i) {
      for (size_t j = i + 1; j < out.size(); ++j) {
        if (out[j].first == out[i].first) return true;
      }
      return false;
    });
    return true;
  }
  absl::flat_hash_map<std::string_view, size_t> last;
  last.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) last[out[i].first] = i;
  if (last.size() < out.size()) keep_last([&](size_t i) { return last[out[i].first] != i; });
  return true;
}

bool read_text(element v, std::string* into) {
  if (v.type() != element_type::STRING) return false;
  if (into) into->assign(v.get_string().value_unsafe());
  return true;
}

// One fact checked, and copied into `r` when given.
bool read_fact(element v, FactRecord* r) {
  return read_record(v, kFactFields, [&](size_t i, element f) {
    switch (i) {
      case 0: return read_text(f, r ? &r->start : nullptr);
      case 1: return read_text(f, r ? &r->end : nullptr);
      case 2: {
        double val = 0;
        switch (f.type()) {
          case element_type::DOUBLE: val = f.get_double().value_unsafe(); break;
          case element_type::INT64: val = static_cast<double>(f.get_int64().value_unsafe()); break;
          case element_type::UINT64: val = static_cast<double>(f.get_uint64().value_unsafe()); break;
          default: return false;
        }
        if (r) r->val = val;
        return true;
      }
      case 3:
        // simdjson gives UINT64 only above the signed range, which fy refuses.
        if (f.type() == element_type::NULL_VALUE) return true;
        if (f.type() != element_type::INT64) return false;
        if (r) r->fy = f.get_int64().value_unsafe();
        return true;
      case 4:
        if (f.type() == element_type::NULL_VALUE) return true;
        return read_text(f, r ? &r->fp : nullptr);
      case 5: return read_text(f, r ? &r->frame : nullptr);
      case 6: return read_text(f, r ? &r->form : nullptr);
      default: return read_text(f, r ? &r->accn : nullptr);
    }
  });
}

bool flatten(std::string_view text, std::span<const std::string_view> concepts, std::vector<FactRecord>& out) {
  simdjson::dom::parser parser;
  // One level less than the precise reader's limit, which refuses a
  // container at depth kMaxDepth itself.
  if (parser.allocate(text.size(), json::kMaxDepth - 1) != simdjson::SUCCESS) return false;
  element doc;
  if (parser.parse(text.data(), text.size()).get(doc) != simdjson::SUCCESS) return false;
  Named taxonomies, concept_list, unit_list;
  return read_record(doc, kFactsFields, [&](size_t, element facts) {
    if (!named_members(facts, taxonomies)) return false;
    for (const auto& [tax, tax_value] : taxonomies) {
      if (!named_members(tax_value, concept_list)) return false;
      for (const auto& [name, concept_value] : concept_list) {
        const bool keep = wanted(name, concepts);
        std::string tag;
        if (keep) {
          tag.reserve(tax.size() + 1 + name.size());
          tag.append(tax).append(":").append(name);
        }
        const bool ok = read_record(concept_value, kConceptFields, [&](size_t, element units) {
          if (!named_members(units, unit_list)) return false;
          for (const auto& [unit, facts_value] : unit_list) {
            if (facts_value.type() != element_type::ARRAY) return false;
            for (element fact : array_of(facts_value)) {
              if (!keep) {
                if (!read_fact(fact, nullptr)) return false;
                continue;
              }
              FactRecord& r = out.emplace_back();
              r.tag = tag;
              r.unit = unit;
              if (!read_fact(fact, &r)) return false;
            }
          }
          return true;
        });
        if (!ok) return false;
      }
    }
    return true;
  });
}

}  // namespace fast

// The line and column after reading the bytes [0, end), as the tree reader
// counts them.
json::Position position_after(std::string_view text, size_t end) {
  const std::string_view read = text.substr(0, end);
  const size_t last_break = read.rfind('\n');
  const size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  return json::Position{1 + static_cast<uint64_t>(std::count(read.begin(), read.end(), '\n')), end - line_start};
}

}  // namespace

Expected<std::vector<FactRecord>, std::string> company_facts_to_rows(std::string_view json_text,
                                                                     std::span<const std::string_view> concepts) {
  std::vector<FactRecord> out;
  if (fast::flatten(json_text, concepts, out)) return out;
  // The tree reader takes a NUL byte for the end of the text and would let
  // anything after it pass; no valid document holds one (not even inside a
  // string), so it rejects the document wherever it stands.
  if (size_t nul = json_text.find('\0'); nul != std::string_view::npos) {
    return unexpected("companyfacts JSON: " + json::at("invalid character NUL", position_after(json_text, nul + 1)));
  }
  ReadResult<std::vector<FactRecord>> r = flatten_tree(json_text, concepts);
  if (!r) return unexpected("companyfacts JSON: " + r.error());
  return std::move(r).value();
}

}  // namespace ombrix::sec
