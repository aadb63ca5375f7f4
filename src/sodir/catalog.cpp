/*
 * Maps dataset names to FeatureServer layers and lays out the work directory on disk. A name is
 * looked up in three constant tables; the table it is found in decides its kind, and the kind
 * decides which of the two services holds the layer. Service URLs are put together at each call
 * from one configured root, so a refused root surfaces as an error from whichever function needs a
 * URL, while plain catalog lookups work without it. The directory functions are independent of the
 * catalog and create the folders that the path helpers point into.
 */
#include "sodir/catalog.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "common/service_address.h"

namespace ombrix::sodir {
namespace {

// clang-format off
constexpr CatalogEntry kLayers[] = {
    {"block", 1001},
    {"quadrant", 1002},
    {"sub_area", 1003},
    {"sbm_block", 1004},
    {"sbm_quadrant", 1005},
    {"areastatus", 1100},
    {"structural_elements", 2000},
    {"domes", 2001},
    {"faults_boundaries", 2002},
    {"sediment_boundaries", 2004},
    {"licence", 3000},
    {"licence_area_poly_hst", 3002},
    {"licence_document_area", 3006},
    {"licence_area_count", 3011},
    {"apa_gross", 3102},
    {"apa_open", 3103},
    {"announced_blocks_history", 3104},
    {"announced_history", 3106},
    {"apa_gross_history", 3107},
    {"afex_area", 3200},
    {"afex_area_history", 3201},
    {"business_arrangement_area", 3300},
    {"business_arrangement_history", 3301},
    {"seismic_acquisition", 4000},
    {"seismic_acquisition_poly", 4008},
    {"sbm_sample_point", 4501},
    {"sbm_survey_area", 4502},
    {"sbm_survey_line", 4503},
    {"sbm_survey_sub_area", 4504},
    {"wellbore", 5000},
    {"facility", 6000},
    {"pipeline", 6100},
    {"discovery", 7000},
    {"discovery_map_reference", 7004},
    {"discovery_poly_hst", 7005},
    {"field", 7100},
    {"play", 7800},
    {"sbm_occurrence", 8001},
    {"sbm_play_resource_estimate", 8002},
};

// These share one server, and so one set of layer ids, with the layers above: dataset_layer picks
// the same base URL for both kinds. An entry placed in the wrong one of the two would still
// resolve to the same layer but report the wrong kind.
constexpr CatalogEntry kTables[] = {
    {"company", 1200},
    {"strat_litho", 2100},
    {"strat_litho_wellbore", 2101},
    {"strat_litho_wellbore_core", 2102},
    {"strat_chrono", 2200},
    {"licence_additional_area", 3001},
    {"licence_transfer_hst", 3003},
    {"licence_document", 3005},
    {"licence_licensee_hst", 3007},
    {"licence_operator_hst", 3008},
    {"licence_phase_hst", 3009},
    {"licence_task", 3010},
    {"licensing_activity", 3100},
    {"business_arrangement_operator", 3302},
    {"business_arrangement_licensee_hst", 3304},
    {"business_arrangement_transfer_hst", 3305},
    {"petreg_licence", 3400},
    {"petreg_licence_licensee", 3401},
    {"petreg_licence_message", 3402},
    {"petreg_licence_operator", 3403},
    {"seismic_acquisition_company", 4001},
    {"seismic_acquisition_format", 4002},
    {"seismic_acquisition_fishery", 4003},
    {"seismic_acquisition_for_company", 4004},
    {"seismic_acquisition_licence", 4005},
    {"seismic_acquisition_licences", 4006},
    {"seismic_acquisition_polygon", 4009},
    {"seismic_acquisition_progress", 4011},
    {"seismic_acquisition_scientific", 4012},
    {"seismic_acquisition_vessel", 4013},
    {"seismic_acquisition_weekly_done", 4014},
    {"seismic_acquisition_weekly_plan", 4015},
    {"wellbore_casing", 5001},
    {"wellbore_co2", 5002},
    {"wellbore_core", 5003},
    {"wellbore_core_photo", 5004},
    {"wellbore_core_photo_aggr", 5005},
    {"wellbore_cutting", 5006},
    {"wellbore_document", 5007},
    {"wellbore_dst", 5008},
    {"wellbore_formation_top", 5009},
    {"wellbore_log", 5011},
    {"wellbore_mud", 5012},
    {"wellbore_oil_sample", 5013},
    {"wellbore_paly_slide", 5014},
    {"wellbore_thin_section", 5015},
    {"wellbore_history", 5050},
    {"facility_function", 6001},
    {"tuf", 6200},
    {"tuf_operator_hst", 6201},
    {"tuf_owner_hst", 6202},
    {"discovery_description", 7001},
    {"discovery_extends_into", 7002},
    {"discovery_licensee_hst", 7003},
    {"discovery_operator_hst", 7006},
    {"discovery_owner_hst", 7007},
    {"discovery_reserves", 7008},
    {"field_activity_status_hst", 7101},
    {"field_description", 7102},
    {"field_discoveries_incl_hst", 7103},
    {"field_extends_into", 7104},
    {"field_image", 7106},
    {"field_investment_expected", 7107},
    {"field_licensee_hst", 7108},
    {"field_operator_hst", 7110},
    {"field_owner_hst", 7111},
    {"field_pdo_hst", 7112},
    {"field_reserves", 7113},
    {"field_reserves_company", 7114},
    {"profiles", 7300},
    {"csd_injection", 9001},
};

// These ids belong to the other server. Names must stay distinct across the three tables, because
// find stops at the first match: pipeline_factmaps (311) stands beside the layer pipeline (6100),
// and a second "pipeline" here could never be reached.
constexpr CatalogEntry kFactmaps[] = {
    {"wellbore_all", 201},
    {"wellbore_exploration_active", 203},
    {"wellbore_exploration", 204},
    {"wellbore_development", 205},
    {"wellbore_other", 206},
    {"wellbore_co2_factmaps", 207},
    {"facility_in_place", 304},
    {"facility_not_in_place", 306},
    {"facility_all", 307},
    {"pipeline_factmaps", 311},
    {"seismic_pending", 403},
    {"seismic_planned", 404},
    {"seismic_ongoing", 405},
    {"seismic_paused", 406},
    {"seismic_cancelled", 407},
    {"seismic_finished", 421},
    {"em_pending", 409},
    {"em_planned", 410},
    {"em_ongoing", 411},
    {"em_paused", 412},
    {"em_cancelled", 413},
    {"em_finished", 422},
    {"survey_all", 420},
    {"other_survey_pending", 415},
    {"other_survey_planned", 416},
    {"other_survey_ongoing", 417},
    {"other_survey_paused", 418},
    {"other_survey_cancelled", 419},
    {"other_survey_finished", 423},
    {"field_by_status", 502},
    {"discovery_active", 503},
    {"discovery_all", 504},
    {"discovery_history", 505},
    {"play_factmaps", 540},
    {"apa_gross_factmaps", 603},
    {"apa_open_factmaps", 604},
    {"blocks_factmaps", 802},
    {"quadrants_factmaps", 803},
    {"sub_areas_factmaps", 804},
};
// clang-format on

constexpr const char* kRootVariable = "OMBRIX_FACTMAPS_URL";
// No trailing slash, since the functions below append paths that begin with one.
constexpr std::string_view kDefaultRoot = "https://factmaps.sodir.no";

// The kind is kept with the id because an id alone does not tell which server it belongs to.
struct Hit {
  DatasetKind kind;
  uint32_t layer_id;
};

// A linear scan with an exact, case-sensitive comparison. "company" passes through all the layers,
// then matches the first table entry and gives Table with 1200.
std::optional<Hit> find(std::string_view name) {
  for (DatasetKind kind : {DatasetKind::Layer, DatasetKind::Table, DatasetKind::Factmaps}) {
    for (const CatalogEntry& e : catalog_table(kind)) {
      if (e.name == name) return Hit{kind, e.layer_id};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view dataset_kind_text(DatasetKind kind) {
  switch (kind) {
    case DatasetKind::Layer: return "layer";
    case DatasetKind::Table: return "table";
    case DatasetKind::Factmaps: return "factmaps";
  }
  // Reached only by a value outside the enumerators; the switch has no default label, so compilers
  // can warn when a new kind is not handled.
  return "layer";
}

// The spans point at constant arrays of static lifetime, so callers may keep them. A value outside
// the enumerators gives an empty span, which a lookup treats as no entries.
std::span<const CatalogEntry> catalog_table(DatasetKind kind) {
  switch (kind) {
    case DatasetKind::Layer: return kLayers;
    case DatasetKind::Table: return kTables;
    case DatasetKind::Factmaps: return kFactmaps;
  }
  return {};
}

bool in_catalog(std::string_view name) { return find(name).has_value(); }

// The other URL functions all go through here, so a changed setting takes effect on their next
// call and nothing has to be reset.
SodirResult<std::string> factmaps_root() {
  auto root = read_service_address(kRootVariable, kDefaultRoot);
  if (!root) return unexpected(SodirError::decode(root.error()));
  return std::move(root).value();
}

SodirResult<std::string> dataservice_endpoint() {
  OB_ASSIGN_OR_RETURN(std::string root, factmaps_root());
  return root + "/api/rest/services/DataService";
}

SodirResult<std::string> feature_server_url(FeatureService service) {
  OB_ASSIGN_OR_RETURN(std::string root, factmaps_root());
  return root + (service == FeatureService::DataService ? "/api/rest/services/DataService/Data/FeatureServer"
                                                        : "/api/rest/services/Factmaps/FactMapsWGS84/FeatureServer");
}

// The name is resolved before the root is read, so an unknown name is reported as such even when
// the configured address is refused. "field" gives the DataService base with layer 7100;
// "wellbore_all" gives the Factmaps base with layer 201.
SodirResult<LayerRef> dataset_layer(std::string_view name) {
  auto hit = find(name);
  if (!hit) return unexpected(SodirError::unknown_dataset(std::string(name)));
  OB_ASSIGN_OR_RETURN(std::string base, feature_server_url(hit->kind == DatasetKind::Factmaps
                                                               ? FeatureService::Factmaps
                                                               : FeatureService::DataService));
  return LayerRef{std::move(base), hit->layer_id};
}

// Needs no service address, unlike dataset_layer, so it still answers when the configured root is
// refused.
SodirResult<DatasetKind> dataset_kind(std::string_view name) {
  auto hit = find(name);
  if (!hit) return unexpected(SodirError::unknown_dataset(std::string(name)));
  return hit->kind;
}

// The extension is added here, so the name is passed without it: "field" gives
// workdir/csv/field.csv.
Path sodir_csv_path(const Path& workdir, std::string_view name) {
  return workdir / "csv" / (std::string(name) + ".csv");
}

Path sodir_graph_dir(const Path& workdir) { return workdir / "graph"; }

// Any failure of stat, a missing directory included, counts as no graph. The contents of the file
// are not examined.
bool sodir_graph_exists(const Path& workdir) {
  struct stat st {};
  Path meta = sodir_graph_dir(workdir) / "disk_graph_meta.json";
  return ::stat(meta.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Walks the path from its first component, so /data/od/csv tries /, /data, /data/od and
// /data/od/csv in turn. Directories that already exist keep their mode; 0700 applies only to those
// made here. Directories made before a failure are left in place.
SodirStatus make_private_dirs(const Path& dir) {
  Path prefix;
  for (const Path& part : dir) {
    prefix /= part;
    // Creating first and looking afterwards lets two processes prepare the same path at once: the
    // one that comes second gets EEXIST and carries on.
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat calls below may overwrite errno.
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      // Something other than a directory is in the way, and "not a directory" explains that better
      // than "file exists".
      err = ENOTDIR;
    }
    // The root and other components we may not create but can pass through.
    if ((err == EACCES || err == EPERM || err == EROFS) && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    return unexpected(SodirError::io(IoError::from_errno(err).message() + ": " + prefix.string()));
  }
  return {};
}

// Succeeds again on directories that are already there, so it can be called before each use. If
// the second step fails, csv stays behind.
SodirStatus ensure_work_dirs(const Path& workdir) {
  OB_TRY(make_private_dirs(workdir / "csv"));
  OB_TRY(make_private_dirs(workdir / "graph"));
  return {};
}

}  // namespace ombrix::sodir
