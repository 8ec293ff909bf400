// Application records and their cached bundle files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "launcher/catalogue/app_bundle.h"
#include "launcher/catalogue/meta_cache.h"
#include "launcher/catalogue/startup_tasks.h"

namespace launcher::catalogue {
namespace {

using base::Error;
using base::Result;
using base::Status;
using base::sqlite::Value;

using base::code_error;

// The order name, major, minor, patch, release has to match the parameters of the lookup, insert
// and delete statements that NewApplication, getApplicationFileID and deleteApplication run with
// it.
std::vector<Value> version_key(const std::string& name, const IVersion& v) {
  return {name, v.Major, v.Minor, v.Patch, v.Release};
}

using base::errno_text;

// Writes data to a new file at path (it must not exist yet), mode 0700.
Status write_new_file(const std::string& path, std::string_view data) {
  return base::write_file(path, data, {.exclusive = true, .mode = 0700});
}

// Test hook: with the variable naming a file, an import writes the path of
// its temporary file there and waits (a minute at most) until the file is
// removed, so a test can race it or kill it mid-import.
void pauseForTest(const char* variable, const std::string& temp) {
  const char* marker = std::getenv(variable);
  // An unset or empty variable, or a marker file that cannot be written, means no pause at all.
  if (!marker || !*marker || !base::write_file(marker, temp)) return;
  for (int i = 0; i < 600 && std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// path + ".<16 hex digits>.tmp": each write has a temporary file of its
// own, which the start-up tidy removes when an import is cut short.
Result<std::string> temporaryNameFor(const std::string& path) {
  // For 12.szip the result is 12.szip.<hex>.tmp. tidyBundleFolder recognises leftovers by exactly
  // this shape, ".szip." inside and ".tmp" at the end, so the two must change together.
  TRY_ASSIGN(auto nonce, base::random_bytes(8));
  return path + "." + base::hex_encode(nonce) + ".tmp";
}

// Puts a bundle in place as the file of name and version under the
// version's lock: makeTemp gives a temporary file in the bundle folder
// (given the final path), renamed over it. A failed first write leaves
// neither row nor file.
Result<int64_t> placeBundle(const metaCache& cache, const std::string& name, const IVersion& v,
                            const std::function<Result<std::string>(const std::string& path)>& makeTemp) {
  // Held until return, so the rename and the undoing of a new row are also covered. The record
  // mutex is taken only inside NewApplication and deleteApplication, which leaves other queries
  // free while a large file is written.
  auto version_lock = cache.lockVersion(name, v);
  // The row comes first because its id is the file's name; until the rename below succeeds, a new
  // row has no file.
  TRY_ASSIGN(metaCache::newApplicationResult app, cache.NewApplication(name, v));
  std::string path = cache.applicationFilePath(app.file);
  auto temp = makeTemp(path);
  // A failure of makeTemp is carried in st, so that it reaches the same clean-up as a failed
  // rename.
  Status st = temp ? Status{} : Status(base::fail(temp.error()));
  if (st) pauseForTest("ZORURUD_TEST_PAUSE_IMPORT", *temp);
  // Both names lie in the bundle folder, so the rename replaces an earlier file in one step and a
  // reader opens either the old bundle or the new one, not a half-written one.
  if (st && std::rename(temp->c_str(), path.c_str()) != 0) st = base::fail(errno_text("rename", *temp, errno));
  if (st) return app.file;

  // Only a file that makeTemp handed over is removed here; when makeTemp fails it has to remove
  // its own.
  if (temp) std::remove(temp->c_str());
  // Only a row this call inserted is taken back. One that was there before still belongs to the
  // earlier file, which a failed write or rename has not touched.
  if (app.created) {
    if (auto del = cache.deleteApplication(name, v); !del)
      base::log::printf("could not remove the version row after a failed write: {}", del.error().text());
  }
  return base::fail(Error::wrap("writing the application file", st.error()));
}

}  // namespace

// An empty path_ means there is no file left to remove.
stagedBundle::~stagedBundle() {
  if (!path_.empty()) std::remove(path_.c_str());
}

// Clock, when set, takes the place of the system clock. Fractions are cut off: 1000.9 seconds
// after the epoch gives 1000.
int64_t metaCache::nowUnix() const {
  auto now = Clock ? Clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// File id 12 becomes 12.szip in Directory. NewApplication hands out the id, and tidyBundleFolder
// compares the same names with what it finds on disk.
std::string metaCache::applicationFilePath(int64_t file) const {
  return (std::filesystem::path(Directory) / (std::to_string(file) + ".szip")).string();
}

// Groups the rows by application name; within a name the versions keep the order in which the
// query gave them. One row of unexpected width fails the whole call instead of returning a partial
// list.
Result<std::map<std::string, std::vector<InstalledVersion>>> metaCache::getApplications() const {
  base::MutexLock lock(*mutex);
  auto rows = stmts->appQuery->query();
  if (!rows) return base::fail(Error::wrap("querying installed applications", rows.error()));
  std::map<std::string, std::vector<InstalledVersion>> out;
  for (const auto& row : *rows) {
    if (row.columns.size() != 7)
      return base::fail(Error::wrap("reading an installed application", Error("unexpected column count")));
    InstalledVersion v;
    v.Major = row.integer(1);
    v.Minor = row.integer(2);
    v.Patch = row.integer(3);
    v.Release = row.text(4);
    v.Built = row.integer(5);
    v.Installed = row.integer(6);
    out[row.text(0)].push_back(std::move(v));
  }
  return out;
}

// Looks at the versions of all applications together, not of one name. The search starts from a
// default IVersion, which is also the result when no row exists or none compares above it.
Result<IVersion> metaCache::GetLatestVersionApplication() const {
  base::MutexLock lock(*mutex);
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

// Finds the row of this version or inserts it. Both steps run under one hold of the mutex, so two
// callers sharing it cannot both miss the row and both insert it. The flag in the result tells
// placeBundle whether it may delete the row again after a failure.
Result<metaCache::newApplicationResult> metaCache::NewApplication(const std::string& name, const IVersion& v) const {
  base::MutexLock lock(*mutex);
  auto found = stmts->fIDQuery->query_row(version_key(name, v));
  if (found) return newApplicationResult{found->integer(0), false};
  // Only "no rows" leads on to the insert; any other lookup error says nothing about whether the
  // row exists.
  if (!base::sqlite::is_no_rows(found.error())) return base::fail(Error::wrap("looking up the application version", found.error()));
  auto inserted = stmts->appInsert->exec(version_key(name, v));
  if (!inserted) return base::fail(Error::wrap("inserting the application version", inserted.error()));
  return newApplicationResult{inserted->last_insert_id, true};
}

Result<int64_t> metaCache::installApplication(const std::string& name, const IVersion& v,
                                              std::string_view bundle) const {
  // The bundle is written beside its final path, which keeps the later rename inside one folder.
  return placeBundle(*this, name, v, [&](const std::string& path) -> Result<std::string> {
    TRY_ASSIGN(std::string temp, temporaryNameFor(path));
    if (auto st = write_new_file(temp, bundle); !st) {
      // placeBundle never learns the name of a file whose write failed, so a partial one has to go
      // here.
      std::remove(temp.c_str());
      return base::fail(st.error());
    }
    return temp;
  });
}

Result<int64_t> metaCache::installApplication(const std::string& name, const IVersion& v,
                                              stagedBundle& staged) const {
  // The staged file already lies in the bundle folder, so the final path is not needed to choose a
  // place for it.
  auto placed = placeBundle(*this, name, v, [&](const std::string&) -> Result<std::string> { return staged.path(); });
  // After the rename the staged path no longer names a file, so ownership ends. On failure staged
  // keeps the path; placeBundle may have removed the file by then, and the destructor's second
  // remove finds nothing.
  if (placed) staged.release();
  return placed;
}

// Streams an upload to disk before any row exists, so an upload that breaks off leaves the
// database untouched. The caller later passes the result to installApplication, or lets it go out
// of scope to discard the file.
Result<stagedBundle> metaCache::stageApplication(const base::ReadFunction& read) const {
  // The base name upload.szip gives the temporary name the ".szip." part by which tidyBundleFolder
  // finds it after a crash.
  TRY_ASSIGN(std::string temp, temporaryNameFor((std::filesystem::path(Directory) / "upload.szip").string()));
  // Creates the file empty and exclusively, which claims the name; the copy below then fills this
  // file and does not create one.
  TRY(write_new_file(temp, {}));
  stagedBundle created(temp, 0);  // removes the file on a failure below
  TRY_ASSIGN(uint64_t size, base::write_file_from(temp, read, {.create = false}));
  // The guard must let go before it is destroyed, or it would delete the file that the returned
  // object now owns.
  created.release();
  return stagedBundle(std::move(temp), size);
}

// The statement takes the file id last, although it is the first argument here. A failure is only
// logged; a row whose installed time is still 0 is picked up by the next backfill.
void metaCache::SetApplicationTimes(int64_t file, int64_t built, int64_t installed) const {
  base::MutexLock lock(*mutex);
  if (auto st = stmts->appSetTimes->exec({built, installed, file}); !st)
    base::log::printf("Failed to record build/install times for application file {}: {}", file, st.error().text());
}

// Works in two phases: the ids are collected under the mutex, then the files are read without it,
// so slow disk work does not hold up other queries. SetApplicationTimes takes the same mutex again
// for each id.
void metaCache::backfillApplicationTimes() const {
  std::vector<int64_t> ids;
  {
    base::MutexLock lock(*mutex);
    // An installed time of 0 marks a row whose times were not recorded. Files skipped below keep
    // the 0 and are tried again on the next run.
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
    // The build time comes from the bundle's contents, while the file's modification time, in
    // whole seconds, stands in for the time of installation.
    SetApplicationTimes(id, ExtractBuildTime(*bytes), static_cast<int64_t>(info.st_mtime));
  }
}

// Removes the row only. The bundle file stays on disk, and tidyBundleFolder deletes it later as
// one that no version refers to.
Status metaCache::deleteApplication(const std::string& name, const IVersion& v) const {
  base::MutexLock lock(*mutex);
  auto done = stmts->appDelete->exec(version_key(name, v));
  if (!done) return base::fail(done.error());
  // A delete that matches nothing is no database error, so the row count has to tell the caller
  // that the version was unknown.
  if (done->rows_affected == 0) return base::fail(code_error(kApplicationNotFound));
  return {};
}

std::unique_lock<std::mutex> metaCache::lockVersion(const std::string& name, const IVersion& v) const {
  // The line break keeps name and version apart: without it "ab" with "1.0.0" and "a" with
  // "b1.0.0" would give the same text.
  size_t h = std::hash<std::string>{}(name + '\n' + v.String());
  // The hash picks one lock from a fixed set; with 16 locks, hash 35 gives lock 3. Different
  // versions may share a lock and then just wait for each other, so a thread must not ask for a
  // second one while it holds the first. The set must not be empty.
  return std::unique_lock((*versionLocks)[h % versionLocks->size()]);
}

// Makes rows and files agree: rows without a file go first, then files without a row. It has to
// run before imports start, because an import in progress has both a .tmp file and perhaps a row
// without a file, and imports write their files without holding this mutex.
void metaCache::tidyBundleFolder() const {
  base::MutexLock lock(*mutex);
  auto rows = database->query("SELECT file, name, vmaj, vmin, vpat, COALESCE(vrel, '') FROM apps;");
  // Returning here matters: with no rows read, named would be empty and every bundle in the folder
  // would count as an orphan.
  if (!rows) {
    base::log::printf("Tidying the application folder skipped: {}", rows.error().text());
    return;
  }
  std::set<std::string> named;
  for (const auto& row : *rows) {
    if (row.columns.size() != 6 || row.is_null(0)) continue;
    std::string path = applicationFilePath(row.integer(0));
    if (std::filesystem::exists(path)) {
      // Bare file names are kept, since the folder scan below compares names and not paths.
      named.insert(std::filesystem::path(path).filename().string());
      continue;
    }
    // An import cut short left the row without its file: nothing can launch it.
    IVersion version{row.integer(2), row.integer(3), row.integer(4), row.text(5)};
    base::log::printf("Dropping application '{}' version '{}': its file {} is missing", row.text(1),
                      version.String(), path);
    if (auto st = database->exec("DELETE FROM apps WHERE file = ?;", {row.integer(0)}); !st)
      base::log::printf("could not drop the row of {}: {}", path, st.error().text());
  }
  // With ec given, a folder that cannot be opened yields no entries instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Directory, ec)) {
    std::string file = e.path().filename().string();
    // If only 3.szip is named, 4.szip is an orphan, 5.szip.<hex>.tmp is a leftover, and notes.txt
    // matches neither test and stays.
    bool leftover = file.ends_with(".tmp") && file.find(".szip.") != std::string::npos;
    bool orphan = file.ends_with(".szip") && !named.contains(file);
    if (!leftover && !orphan) continue;
    if (leftover) base::log::printf("Removing leftover temporary file {}", e.path().string());
    else base::log::printf("Removing application file {} that no version refers to", e.path().string());
    std::filesystem::remove(e.path(), ec);
  }
}

Result<int64_t> metaCache::getApplicationFileID(const std::string& name, const IVersion& v) const {
  base::MutexLock lock(*mutex);
  auto found = stmts->fIDQuery->query_row(version_key(name, v));
  if (found) return found->integer(0);
  // A missing version gets its own code, so that callers can tell it from a database failure.
  if (base::sqlite::is_no_rows(found.error())) return base::fail(code_error(kApplicationNotFound));
  return base::fail(Error::wrap("querying the application file id", found.error()));
}

// Reads the whole bundle and checks its signature at every call before giving out the path. The
// mutex is held only for the id lookup, not while the file is read.
Result<std::string> metaCache::getApplicationPath(const std::string& name, const IVersion& v) const {
  TRY_ASSIGN(int64_t file, getApplicationFileID(name, v));
  std::string path = applicationFilePath(file);
  auto bytes = readWholeFile(path);
  // Whatever the reason the file could not be read, the caller sees this one code.
  if (!bytes) return base::fail(code_error(kBadApplicationFile));
  if (!checkApplicationSignature(*bytes)) return base::fail(code_error(kApplicationFailedAuthentication));
  return path;
}

void startBackgroundTasks(const metaCache& cache, base::TaskGroup& tasks) {
  // The task keeps its own copy of the handle; after close its statements
  // fail at once.
  tasks.spawn([cache] { cache.backfillApplicationTimes(); });
}

}  // namespace launcher::catalogue
