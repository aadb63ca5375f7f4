// The FactMaps dataset catalog (149 names compiled in, each a layer of one of
// two FeatureServers) and the layout of an offshore work directory:
//   workdir/csv/<name>.csv         one CSV per dataset
//   workdir/graph/                 the disk graph; disk_graph_meta.json marks it built
//   workdir/sodir_index.json       the dataset index
// The service root is the setting OMBRIX_FACTMAPS_URL, read at each call:
// https to any host, plain http only to a loopback host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "sodir/error.h"

namespace ombrix::sodir {

using Path = std::filesystem::path;

enum class DatasetKind : uint8_t { Layer, Table, Factmaps };
std::string_view dataset_kind_text(DatasetKind kind);

enum class FeatureService : uint8_t { DataService, Factmaps };

struct CatalogEntry {
  std::string_view name;
  uint32_t layer_id;
};

struct LayerRef {
  std::string base_url;  // one of the two FeatureServer base URLs
  uint32_t layer_id = 0;
};

// The three tables, searched in the order Layer, Table, Factmaps.
std::span<const CatalogEntry> catalog_table(DatasetKind kind);
bool in_catalog(std::string_view name);

// The service root (no trailing slash), or a Decode error naming the refused value.
SodirResult<std::string> factmaps_root();
// The root + "/api/rest/services/DataService" (the endpoint of a new index).
SodirResult<std::string> dataservice_endpoint();
SodirResult<std::string> feature_server_url(FeatureService service);

SodirResult<LayerRef> dataset_layer(std::string_view name);
SodirResult<DatasetKind> dataset_kind(std::string_view name);

Path sodir_csv_path(const Path& workdir, std::string_view name);
Path sodir_graph_dir(const Path& workdir);
// workdir/graph/disk_graph_meta.json is a regular file (links followed).
bool sodir_graph_exists(const Path& workdir);

// Creates workdir/csv then workdir/graph with the missing ancestors, each
// new directory mode 0700 (the cache may hold data its owner keeps private).
SodirStatus ensure_work_dirs(const Path& workdir);
// The same for one directory and its ancestors.
SodirStatus make_private_dirs(const Path& dir);

}  // namespace ombrix::sodir
