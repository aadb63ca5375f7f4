/*
 * Decides whether the local dump can be used as it is or must be fetched, and puts a finished
 * download in its place. The remote time comes first, from a HEAD request; it is compared with the
 * local file's modification time and then with the cooldown. Only when no local copy will do is
 * the partial file downloaded or resumed, and a rename then publishes it. File modification times
 * are the only state kept between calls. An interruption is passed on to the caller, while other
 * failures of the HEAD request count as an unknown remote time.
 */
#include "wikidata/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/fs.h"
#include "common/service_address.h"

namespace ombrix::wikidata {

namespace {

using std::chrono::system_clock;

// Creates `dir` and its missing parents with mode 0700: the dump and its
// partial file are nobody else's business. Existing directories are left
// as they are.
Expected<void, WikidataError> make_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    // These parts name nothing to create: the root, the dot entries, and the empty part that a
    // trailing slash leaves.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    // Creating first and looking only on failure also copes with another process making the same
    // directory in between.
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st{};
    // stat follows links, so a symbolic link to a directory is accepted as a parent.
    if (err == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something that is not a directory stands in the way.
    return unexpected(WikidataError::io_errno(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// Whole seconds since `t` (toward zero) in days.
double age_days(UtcTime t) {
  // For example, 129600 seconds give 1.5 days; a time in the future gives a negative age.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(system_clock::now() - t);
  return static_cast<double>(elapsed.count()) / 86400.0;
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

void say(bool verbose, const std::string& line) {
  if (verbose) status_line(line);
}

bool interrupted(const WikidataError& e) { return e.kind == WikidataErrorKind::Interrupted; }

}  // namespace

Expected<std::string, WikidataError> dump_url() {
  Expected<std::string, std::string> root = read_service_address(kDumpsUrlVariable, kDefaultDumpsUrl);
  if (!root) return unexpected(WikidataError::http(root.error()));
  return *root + kDumpPath;
}

std::optional<UtcTime> file_modified_utc(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return UtcTime{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
}

Expected<std::pair<std::filesystem::path, std::optional<UtcTime>>, WikidataError> ensure_dump(
    const std::filesystem::path& workdir, int64_t cooldown_days, bool verbose, StopCheck stop) {
  OB_TRY(make_private_directories(workdir));
  const std::filesystem::path dump = workdir / kDumpFileName;
  const std::filesystem::path partial = workdir / kPartialFileName;
  OB_ASSIGN_OR_RETURN(std::string url, dump_url());
  Expected<uint64_t, std::string> limit = read_download_limit(kMaxDownloadVariable, kDefaultMaxDownloadBytes);
  if (!limit) return unexpected(WikidataError::http(limit.error()));
  OB_ASSIGN_OR_RETURN(WikidataClient client, WikidataClient::create(std::move(stop)));

  // Any failure to learn the remote time only leaves it unknown.
  std::optional<LastModified> remote;
  if (auto head = client.head_last_modified(url)) {
    remote = std::move(*head);
  } else if (interrupted(head.error())) {
    // A stop request must end the call here; treating it as an unreachable server would carry on
    // with the work.
    return unexpected(std::move(head).error());
  }
  std::optional<UtcTime> remote_time;
  if (remote) remote_time = remote->time;
  const double cooldown = static_cast<double>(cooldown_days);

  if (std::optional<UtcTime> local = file_modified_utc(dump)) {
    const double age = age_days(*local);
    say(verbose, "  Local dump present, age " + one_decimal(age) + "d");
    if (!remote) {
      say(verbose, "  Remote unreachable \u2014 using local copy.");
      return std::pair{dump, std::optional<UtcTime>()};
    }
    if (remote->time <= *local) {
      say(verbose, "  Local dump matches latest remote.");
      return std::pair{dump, remote_time};
    }
    // With a cooldown of 7, an age of 6.9 days keeps the old copy and 7.0 refreshes it.
    if (age < cooldown) {
      say(verbose, "  Newer dump available, but local is within cooldown (" + one_decimal(age) + "d < " +
                       std::to_string(cooldown_days) + "d).");
      // The copy kept is the older version, so its own time is reported rather than the remote's.
      return std::pair{dump, std::optional<UtcTime>(*local)};
    }
    say(verbose, "  Newer dump available + cooldown elapsed. Refreshing.");
    // The old dump stays until the finished download replaces it, so a
    // failed refresh still leaves a usable copy.
    (void)fs::remove_file(partial);
  } else if (std::optional<UtcTime> part_time = file_modified_utc(partial); part_time && age_days(*part_time) >= cooldown) {
    // Reached only when there is no complete dump. A younger partial file is left for download()
    // to resume.
    say(verbose, "  Stale partial download \u2014 discarding.");
    (void)fs::remove_file(partial);
  }

  // Without a local dump the download goes ahead even if remote is empty; the partial file then
  // cannot be checked against the remote time.
  OB_TRY(client.download(url, partial, verbose, remote, *limit));
  // Both names are in workdir, so the rename replaces the old dump in one step and readers see
  // either the old file or the new one.
  if (::rename(partial.c_str(), dump.c_str()) != 0) return unexpected(WikidataError::io_errno(errno));
  return std::pair{dump, remote_time};
}

Expected<std::optional<UtcTime>, WikidataError> remote_last_modified(StopCheck stop) {
  Expected<std::string, WikidataError> url = dump_url();
  if (!url) return std::optional<UtcTime>();
  Expected<WikidataClient, WikidataError> client = WikidataClient::create(std::move(stop));
  if (!client) return std::optional<UtcTime>();
  auto head = client->head_last_modified(*url);
  if (!head) {
    // The one error that is passed on; the others become an empty time.
    if (interrupted(head.error())) return unexpected(std::move(head).error());
    return std::optional<UtcTime>();
  }
  if (!*head) return std::optional<UtcTime>();
  return std::optional<UtcTime>((*head)->time);
}

}  // namespace ombrix::wikidata
