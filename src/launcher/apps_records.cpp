// Application records and their cached bundle files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "launcher/app_bundle.h"
#include "launcher/meta_cache.h"
#include "launcher/startup_tasks.h"

namespace launcher {
namespace {

using base::Error;
using base::Result;
using base::Status;
using base::sqlite::Value;

using base::code_error;

// The order of these five values must match the parameters of the lookup, insert and delete
// statements, which all bind this list.
std::vector<Value> version_key(const std::string& name, const IVersion& v) {
  return {name, v.Major, v.Minor, v.Patch, v.Release};
}

using base::errno_text;

// Writes data to a new file at path (it must not exist yet), mode 0700.
Status write_new_file(const std::string& path, std::string_view data) {
  return base::write_file(path, data, {.exclusive = true, .mode = 0700});
}

}  // namespace

int64_t metaCache::nowUnix() const {
  // An injected Clock replaces the system clock when set; the result is cut to whole seconds.
  auto now = Clock ? Clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

std::string metaCache::applicationFilePath(int64_t file) const {
  // The database id is the file name: file 12 is stored as 12.szip in the cache directory.
  return (std::filesystem::path(Directory) / (std::to_string(file) + ".szip")).string();
}

Result<std::map<std::string, std::vector<InstalledVersion>>> metaCache::getApplications() const {
  std::lock_guard lock(*mutex);
  auto rows = stmts->appQuery->query();
  if (!rows) return base::fail(Error::wrap("querying installed applications", rows.error()));
  std::map<std::string, std::vector<InstalledVersion>> out;
  for (const auto& row : *rows) {
    // The columns are read by position below, so a row of another width fails the whole call
    // before an index can go wrong.
    if (row.columns.size() != 7)
      return base::fail(Error::wrap("reading an installed application", Error("unexpected column count")));
    InstalledVersion v;
    v.Major = row.integer(1);
    v.Minor = row.integer(2);
    v.Patch = row.integer(3);
    v.Release = row.text(4);
    v.Built = row.integer(5);
    v.Installed = row.integer(6);
    // Groups the versions by application name. Names come out sorted by the map, while versions
    // keep the order of the query.
    out[row.text(0)].push_back(std::move(v));
  }
  return out;
}

// Compares the versions of all applications together, not those of one name. With nothing
// installed it returns a default version and no error.
Result<IVersion> metaCache::GetLatestVersionApplication() const {
  std::lock_guard lock(*mutex);
  auto rows = stmts->appQuery->query();
  if (!rows) return base::fail(Error::wrap("querying installed applications", rows.error()));
  IVersion best;
  for (const auto& row : *rows) {
    if (row.columns.size() != 7)
      return base::fail(Error::wrap("reading an installed application", Error("unexpected column count")));
    IVersion v{row.integer(1), row.integer(2), row.integer(3), row.text(4)};
    // Keep the best; Compare is not an ordering, so it only ever answers
    // "is this one above the current best".
    if (v.Compare(best) > 0) best = std::move(v);
  }
  return best;
}

// Finds the row of a version or creates it, and returns its file id. Lookup and insert share one
// lock, so two callers using it cannot both miss the row and insert it twice. The flag tells the
// caller whether the row is new and so may be removed again on failure.
Result<metaCache::newApplicationResult> metaCache::NewApplication(const std::string& name, const IVersion& v) const {
  std::lock_guard lock(*mutex);
  auto found = stmts->fIDQuery->query_row(version_key(name, v));
  if (found) return newApplicationResult{found->integer(0), false};
  // Only a missing row leads to the insert; another database error is passed on instead of being
  // taken for absence.
  if (!base::sqlite::is_no_rows(found.error())) return base::fail(Error::wrap("looking up the application version", found.error()));
  auto inserted = stmts->appInsert->exec(version_key(name, v));
  if (!inserted) return base::fail(Error::wrap("inserting the application version", inserted.error()));
  return newApplicationResult{inserted->last_insert_id, true};
}

Result<int64_t> metaCache::installApplication(const std::string& name, const IVersion& v,
                                              std::string_view bundle) const {
  // The row comes first because its id names the file. NewApplication and deleteApplication take
  // the lock themselves, so it is not held here, and the large write does not block other users of
  // the database.
  TRY_ASSIGN(newApplicationResult app, NewApplication(name, v));
  std::string path = applicationFilePath(app.file);

  // Each write has a temporary file of its own, so two imports of one
  // version never write into the same file; the last rename wins whole.
  auto nonce = base::random_bytes(8);
  // Without random bytes the status starts as failed, which skips both the write and the rename
  // and leads to the common clean-up.
  Status st = nonce ? Status{} : Status(base::fail(nonce.error()));
  // Eight random bytes become 16 hex digits, giving 12.szip.<16 digits>.tmp for file 12. It lies
  // beside the target, so the rename stays within one directory and swaps the file in one step.
  std::string temp = path + "." + (nonce ? base::hex_encode(*nonce) : std::string()) + ".tmp";
  if (st) st = write_new_file(temp, bundle);
  if (st && std::rename(temp.c_str(), path.c_str()) != 0) st = base::fail(errno_text("rename", temp, errno));
  if (st) return app.file;

  if (nonce) std::remove(temp.c_str());
  // A row that existed before is kept, since a failed write never touched the bundle it points to.
  if (app.created) {
    if (auto del = deleteApplication(name, v); !del)
      base::log::printf("could not remove the version row after a failed write: {}", del.error().text());
  }
  return base::fail(Error::wrap("writing the application file", st.error()));
}

// Failure is only logged: the times are extra information, and the application stays installed
// without them.
void metaCache::SetApplicationTimes(int64_t file, int64_t built, int64_t installed) const {
  std::lock_guard lock(*mutex);
  if (auto st = stmts->appSetTimes->exec({built, installed, file}); !st)
    base::log::printf("Failed to record build/install times for application file {}: {}", file, st.error().text());
}

// Fills in times for rows whose installed value is still 0, taking the build time from the bundle
// and the install time from the file's modification time. A file that cannot be examined is
// skipped and its row stays at 0, so a later run tries it again.
void metaCache::backfillApplicationTimes() const {
  // The ids are collected under the lock and worked on after its release, because
  // SetApplicationTimes locks for itself and reading whole bundles takes long.
  std::vector<int64_t> ids;
  {
    std::lock_guard lock(*mutex);
    auto rows = database->query("SELECT file FROM apps WHERE installed = 0;");
    if (!rows) {
      base::log::printf("Backfill of application build/install times skipped: {}", rows.error().text());
      return;
    }
    for (const auto& row : *rows)
      if (row.columns.size() == 1 && !row.is_null(0)) ids.push_back(row.integer(0));
  }
  if (ids.empty()) return;
  base::log::printf("Backfilling build/install times for {} application file(s)", ids.size());
  for (int64_t id : ids) {
    std::string path = applicationFilePath(id);
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
      base::log::printf("Backfill: skipping application file {}: {}", id, errno_text("stat", path, errno));
      continue;
    }
    auto bytes = readWholeFile(path);
    if (!bytes) {
      base::log::printf("Backfill: skipping application file {}: {}", id, bytes.error().text());
      continue;
    }
    SetApplicationTimes(id, ExtractBuildTime(*bytes), static_cast<int64_t>(info.st_mtime));
  }
}

// Removes the row only; the bundle file stays in the directory. Deleting a version that is not
// there is reported as not found, judged by the count of affected rows.
Status metaCache::deleteApplication(const std::string& name, const IVersion& v) const {
  std::lock_guard lock(*mutex);
  auto done = stmts->appDelete->exec(version_key(name, v));
  if (!done) return base::fail(done.error());
  if (done->rows_affected == 0) return base::fail(code_error(kApplicationNotFound));
  return {};
}

Result<int64_t> metaCache::getApplicationFileID(const std::string& name, const IVersion& v) const {
  std::lock_guard lock(*mutex);
  auto found = stmts->fIDQuery->query_row(version_key(name, v));
  if (found) return found->integer(0);
  if (base::sqlite::is_no_rows(found.error())) return base::fail(code_error(kApplicationNotFound));
  return base::fail(Error::wrap("querying the application file id", found.error()));
}

// Reads the entire bundle and checks its signature on each call, so the cost grows with the
// bundle's size. The steps give distinct codes: no row is not found, an unreadable file is a bad
// file, and a failed check is an authentication failure.
Result<std::string> metaCache::getApplicationPath(const std::string& name, const IVersion& v) const {
  TRY_ASSIGN(int64_t file, getApplicationFileID(name, v));
  std::string path = applicationFilePath(file);
  auto bytes = readWholeFile(path);
  if (!bytes) return base::fail(code_error(kBadApplicationFile));
  if (!checkApplicationSignature(*bytes)) return base::fail(code_error(kApplicationFailedAuthentication));
  return path;
}

void startBackgroundTasks(const metaCache& cache, base::TaskGroup& tasks) {
  // The task keeps its own copy of the handle; after close its statements
  // fail at once.
  tasks.spawn([cache] { cache.backfillApplicationTimes(); });
}

}  // namespace launcher
