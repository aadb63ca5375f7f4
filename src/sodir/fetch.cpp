/*
 * Runs one layer download as a chain of client callbacks. A FetchTask waits for a semaphore slot,
 * compares the feature count if asked to, collects pages until one holds fewer than kPageSize
 * features, and then writes the CSV. Each callback holds a shared pointer to the task, which keeps
 * it alive between requests. A step either starts the next request or ends in finish, and nothing
 * may follow finish.
 */
#include "sodir/fetch.h"

#include "sodir/text_format.h"

#include "common/fs.h"
#include "sodir/csv_text.h"

namespace ombrix::sodir {
namespace {

// Must be owned by a shared_ptr before start is called, since the steps use shared_from_this.
struct FetchTask : std::enable_shared_from_this<FetchTask> {
  FetchTask(FetchInput input, FetchDone cb) : in(std::move(input)), done(std::move(cb)) {}
  FetchInput in;
  FetchDone done;
  LayerRef layer;
  Runtime::Clock::time_point started;
  uint64_t offset = 0;
  std::vector<FeatureRow> rows;
  Json previous_full_page;  // features of the last full page (repeat check)

  // May run only once per task: it gives back the slot and moves the callback and the name out.
  // The slot is released first, so it is already free while the callback runs.
  void finish(SodirResult<FetchOutcome> outcome) {
    in.semaphore->release();
    FetchDone cb = std::move(done);
    cb(std::move(in.name), std::move(outcome));
  }
  void fail(SodirError e) { finish(unexpected(std::move(e))); }

  void start() {
    auto self = shared_from_this();
    // From begin on the task holds a slot, so each way out has to pass through finish or fail.
    in.semaphore->acquire([self] { self->begin(); });
  }

  void begin() {
    auto layer_ref = dataset_layer(in.name);
    if (!layer_ref) return fail(std::move(layer_ref).error());
    layer = std::move(layer_ref).value();
    if (!in.check_count_first) return download();
    auto self = shared_from_this();
    in.client.get_json(count_url(layer), [self](SodirResult<Json> r) { self->on_count(std::move(r)); });
  }

  void on_count(SodirResult<Json> r) {
    if (!r) return fail(std::move(r).error());
    uint64_t count = 0;
    if (r->is_object()) {
      auto c = r->find("count");
      if (c != r->end()) {
        if (c->is_number_unsigned()) count = c->get<uint64_t>();
        else if (c->is_number_integer() && c->get<int64_t>() >= 0) count = uint64_t(c->get<int64_t>());
      }
    }
    // With no recorded count the download goes ahead. A recorded 1520 and a reported 1520 give
    // FetchUnchanged, and the CSV is not touched.
    if (in.previous_row_count && *in.previous_row_count == count) return finish(FetchOutcome(FetchUnchanged{}));
    download();
  }

  void download() {
    // Timing starts here, so the wait for a slot and the count request are not part of
    // duration_secs.
    started = Runtime::Clock::now();
    if (in.csv_path.has_parent_path()) {
      auto st = make_private_dirs(in.csv_path.parent_path());
      if (!st) return fail(std::move(st).error());
    }
    request_page();
  }

  void request_page() {
    auto self = shared_from_this();
    in.client.get_json(page_url(layer, offset), [self](SodirResult<Json> r) { self->on_page(std::move(r)); });
  }

  void on_page(SodirResult<Json> r) {
    if (!r) return fail(std::move(r).error());
    size_t held = append_page_rows(*r, rows);
    // A short page is the last one. 2500 features end with 500 at offset 2000, while exactly 2000
    // take a third, empty page to end. Past this line the page is known to be an object with a
    // features array.
    if (held < kPageSize) return finish_rows();
    // A service that ignores resultOffset answers every page alike; without
    // this check the loop would never end while the rows pile up.
    const Json& features = (*r)["features"];
    if (offset > 0 && features == previous_full_page) {
      return fail(SodirError::malformed(fmt(
          "page at offset {} of {} repeats the previous page; the service ignores resultOffset", offset,
          page_url(layer, offset))));
    }
    // The rows were copied out above, so the array can be moved. `features` refers to the emptied
    // value from here on.
    previous_full_page = std::move((*r)["features"]);
    offset += kPageSize;
    request_page();
  }

  void finish_rows() {
    // Frees the last full page before the maps and the CSV are built.
    previous_full_page = Json();
    if (!rows.empty()) {
      std::vector<std::string> header = rows_header(rows);
      std::vector<RowMap> maps = rows_to_maps(std::move(rows));
      normalize_date_columns(header, maps);
      return write_and_finish(header, maps);
    }
    // A layer without features still gets a CSV with its column names, taken from the layer
    // description. A failed or odd description is no error; the header is then just the WKT
    // column.
    auto self = shared_from_this();
    in.client.get_json(description_url(layer), [self](SodirResult<Json> r) {
      std::vector<std::string> header;
      if (r && r->is_object()) {
        auto fields = r->find("fields");
        if (fields != r->end() && fields->is_array()) {
          for (const Json& f : *fields) {
            if (!f.is_object()) continue;
            auto n = f.find("name");
            if (n != f.end() && n->is_string()) header.push_back(n->get<std::string>());
          }
        }
      }
      header.emplace_back(kWktColumn);
      self->write_and_finish(header, {});
    });
  }

  void write_and_finish(const std::vector<std::string>& header, const std::vector<RowMap>& maps) {
    auto st = write_dataset_csv(in.csv_path, header, maps);
    if (!st) return fail(std::move(st).error());
    auto elapsed = Runtime::Clock::now() - started;
    double secs = elapsed.count() < 0 ? 0.0 : std::chrono::duration<double>(elapsed).count();
    finish(FetchOutcome(FetchFetched{maps.size(), secs}));
  }
};

}  // namespace

// "1%3D1" is the encoded form of 1=1, a filter that every feature meets.
std::string count_url(const LayerRef& layer) {
  return fmt("{}/{}/query?where=1%3D1&returnCountOnly=true&f=json", layer.base_url, layer.layer_id);
}

std::string page_url(const LayerRef& layer, uint64_t offset) {
  return fmt(
      "{}/{}/query?where=1%3D1&outFields=*&returnGeometry=true&resultOffset={}&resultRecordCount={}&f=geojson",
      layer.base_url, layer.layer_id, offset, kPageSize);
}

std::string description_url(const LayerRef& layer) {
  return fmt("{}/{}?f=json", layer.base_url, layer.layer_id);
}

void sodir_fetch_dataset(FetchInput input, FetchDone done) {
  // The pointer made here ends with the statement; the copy captured in start carries the task on.
  std::make_shared<FetchTask>(std::move(input), std::move(done))->start();
}

SodirStatus write_dataset_csv(const Path& csv_path, const std::vector<std::string>& header,
                              const std::vector<RowMap>& rows) {
  CsvFileWriter w;
  OB_TRY(w.open(csv_path));
  OB_TRY(w.record(header, "write header: "));
  std::vector<std::string> fields(header.size());
  for (const RowMap& r : rows) {
    for (size_t i = 0; i < header.size(); ++i) {
      // The strings are reused for each row, so without this a column missing from a row would
      // repeat the text of the row before.
      fields[i].clear();
      auto it = r.find(header[i]);
      if (it != r.end()) append_cell_text(it->second, fields[i]);
    }
    OB_TRY(w.record(fields, "write row: "));
  }
  // Only here does the new file take the final name; an early return above leaves the old CSV in
  // place.
  return w.commit();
}

}  // namespace ombrix::sodir
