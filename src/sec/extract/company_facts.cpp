#include "sec/extract/company_facts.h"

#include <limits>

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

ReadResult<std::vector<FactRecord>> flatten(std::string_view text, std::span<const std::string_view> concepts) {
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

}  // namespace

Expected<std::vector<FactRecord>, std::string> company_facts_to_rows(std::string_view json_text,
                                                                     std::span<const std::string_view> concepts) {
  ReadResult<std::vector<FactRecord>> r = flatten(json_text, concepts);
  if (!r) return unexpected("companyfacts JSON: " + r.error());
  return std::move(r).value();
}

}  // namespace ombrix::sec
