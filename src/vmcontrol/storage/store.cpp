/*
 * Opens the agent's SQLite databases, brings them to their schema and manages which persistent
 * database the store uses. A connection string passes through parseDSN and OpenDatabase, and then
 * a migration before the handle is used. For a drive, getDriveDB first records the file's path and
 * then opens it, and setPersistDB swaps the new handle in. The path and the persistent handle are
 * shared state under mPersist_; RepairDB rebuilds the file at the recorded path.
 */
#include "vmcontrol/storage/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "agentcore/util/errors.h"
#include "base/text.h"
#include "vmcontrol/storage/schema.h"
#include "vmcontrol/util/paths.h"

namespace vmcontrol::storage {

// Callers get these by calling the named function, as in ErrDBUnavailable(), and can tell the
// cases apart by code.
ZR_DEFINE_CODED_ERROR(ErrDBUnavailable, "db-unavailable", "Database unavailable")
ZR_DEFINE_CODED_ERROR(ErrPersistUnavailable, "persist-unavailable", "Persistence unavailable")
ZR_DEFINE_CODED_ERROR(ErrGroupDNE, "group-dne", "specified group does not exist")
ZR_DEFINE_CODED_ERROR(ErrAccessDirectoryNotMember, "access-directory-not-member", "user not member of access directory")

base::Error PersistFailed(base::Error err) { return agentcore::util::CodedError("persist-failed", std::move(err)); }

// Opens nothing itself. The persistent handle may be null, in which case operations on it answer
// with an error until setPersistDB supplies one.
Store::Store(DatabasePtr db, std::string dbPath, DatabasePtr persistDB, std::string persistDBPath,
             std::shared_ptr<FileOperator> fileOperator)
    : db_(std::move(db)),
      dbPath_(std::move(dbPath)),
      persistDB_(std::move(persistDB)),
      persistDBPath_(std::move(persistDBPath)),
      fileOperator_(std::move(fileOperator)) {}

// ---- opening ----

namespace {

// A connection string taken apart: what SQLite is to open, and what has to be run on the
// connection afterwards.
struct DSN {
  std::string name;
  bool uri = false;
  std::vector<std::string> pragmas;  // statements run after opening
};

bool plainWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The driver's connection strings: "file:" names are SQLite URIs; options
// that begin with "_" are the driver's own and become pragmas; the query of
// a plain file name is the driver's alone.
base::Result<DSN> parseDSN(const std::string& dsn) {
  DSN out;
  size_t q = dsn.find('?');
  bool isURI = dsn.rfind("file:", 0) == 0;
  out.uri = isURI;
  if (q == std::string::npos || q == 0) {
    out.name = dsn;
    return out;
  }
  std::string kept;
  for (auto& part : base::split(std::string_view(dsn).substr(q + 1), '&')) {
    std::string_view p = part;
    if (p.empty()) continue;
    if (p.front() != '_') {
      kept += (kept.empty() ? "" : "&") + std::string(p);
      continue;
    }
    size_t eq = p.find('=');
    std::string_view key = p.substr(0, eq), value = eq == std::string_view::npos ? "" : p.substr(eq + 1);
    const char* pragma = key == "_journal_mode" || key == "_journal" ? "journal_mode"
                         : key == "_synchronous" || key == "_sync" ? "synchronous"
                                                                    : nullptr;
    // Other options with a leading underscore are dropped without an error. A known one without
    // "=" has an empty value and fails the check below.
    if (!pragma) continue;
    if (!plainWord(value)) return base::fail(fmt::format("invalid value for {}: {:?}", key, value));
    out.pragmas.push_back(fmt::format("PRAGMA {} = {}", pragma, value));
  }
  out.name = dsn.substr(0, q);
  // A plain file name loses its remaining options here, as SQLite would otherwise take them as
  // part of the name.
  if (isURI && !kept.empty()) out.name += "?" + kept;
  return out;
}

// Hands out a database only once its schema is complete; if the migration fails, the caller gets
// the error and no handle.
base::Result<DatabasePtr> openWithSchema(const std::string& dsn, base::Status (*migrate)(base::sqlite::Database&)) {
  TRY_ASSIGN(DatabasePtr db, OpenDatabase(dsn));
  if (auto st = migrate(*db); !st)
    return base::fail(base::Error::wrap("failed to initialize database", std::move(st.error())));
  return db;
}

// Tells absolute host paths, joined with "/", from the other mount paths, which go through
// util::JoinRelativePath with backslashes.
bool isHostPath(std::string_view p) { return !p.empty() && p.front() == '/'; }

// A host path as an SQLite URI path: everything but unreserved characters
// and "/" percent-encoded.
std::string uriPath(std::string_view path) {
  // A bare "?" or "#" would end the path part of the URI. "/a b#1" becomes "/a%20b%231"; text
  // beyond ASCII is encoded byte by byte.
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Takes the error number as an argument, so a caller can save errno before other calls change it.
std::string sysError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

base::Result<DatabasePtr> OpenDatabase(const std::string& dsn) {
  auto parsed = parseDSN(dsn);
  if (!parsed) return base::fail(base::Error::wrap("failed to open database file", std::move(parsed.error())));
  base::sqlite::OpenOptions opts;
  // A statement that meets another connection's lock waits up to five seconds before it fails as
  // busy.
  opts.busy_timeout_ms = 5000;
  opts.uri = parsed->uri;
  auto db = base::sqlite::Database::open(parsed->name, opts);
  if (!db) return base::fail(base::Error::wrap("failed to open database file", std::move(db.error())));
  for (const auto& p : parsed->pragmas) {
    auto r = (*db)->exec(p);
    if (!r) return base::fail(base::Error::wrap("failed to open database file", std::move(r.error())));
  }
  return std::move(*db);
}

base::Result<DatabasePtr> openMainDB(const std::string& dsn) { return openWithSchema(dsn, schema::MigrateMain); }
base::Result<DatabasePtr> openPersistDB(const std::string& dsn) {
  return openWithSchema(dsn, schema::MigratePersistent);
}

// A drive mounted at "/mnt/d" has its database folder directly below that path; DriveDBFile adds
// the file name to the same folder.
std::string DriveDBFolder(const Drive& drive) {
  if (isHostPath(drive.MountPath))
    return (std::filesystem::path(drive.MountPath) / ".morvane").lexically_normal().string();
  return util::JoinRelativePath(drive.MountPath, ".morvane");
}

std::string DriveDBFile(const Drive& drive) {
  if (isHostPath(drive.MountPath))
    return (std::filesystem::path(DriveDBFolder(drive)) / "drive.db").lexically_normal().string();
  return util::JoinRelativePath(drive.MountPath, ".morvane\\drive.db");
}

// No migration runs, since the file cannot be written. With `immutable=1` SQLite takes no locks
// and does not watch for changes, so the file must not change while it is open. A missing file is
// an error, because creation is off.
base::Result<DatabasePtr> openReadOnlyDriveDB(const Drive& drive) {
  base::sqlite::OpenOptions opts;
  opts.busy_timeout_ms = 5000;
  opts.uri = true;
  opts.read_only = true;
  opts.create = false;
  return base::sqlite::Database::open("file:" + uriPath(DriveDBFile(drive)) + "?immutable=1", opts);
}

base::Result<std::shared_ptr<Store>> MakeStoreForZorurud(const std::string& persistDSN, const std::string& mainDSN,
                                                         std::shared_ptr<FileOperator> fileOperator) {
  // The persistent database is opened first, yet Store takes the main one first. Its connection
  // string serves as the recorded path until getDriveDB replaces it with a drive's file.
  TRY_ASSIGN(DatabasePtr persist, openPersistDB(persistDSN));
  TRY_ASSIGN(DatabasePtr main, openMainDB(mainDSN));
  return std::make_shared<Store>(std::move(main), mainDSN, std::move(persist), persistDSN, std::move(fileOperator));
}

// ---- the database operations ----

base::Result<DatabasePtr> Store::GetTempDB() {
  // Despite the name, this hands out the main database, and it does so without taking mTemp_.
  if (!db_) return base::fail(ErrDBUnavailable());
  return db_;
}

bool Store::PersistenceEnabled() {
  base::WriterLock lock(mPersist_);
  return persistDB_ != nullptr;
}

std::string Store::PersistDBPath() {
  base::ReaderLock lock(mPersist_);
  return persistDBPath_;
}

// Replaces the persistent database; a null handle turns persistence off. Taking the writer lock
// waits for the operations that hold mPersist_, so none of them is still using the old handle when
// it is closed after the lock is released.
void Store::setPersistDB(DatabasePtr handle) {
  DatabasePtr old;
  {
    base::WriterLock lock(mPersist_);
    old = std::exchange(persistDB_, std::move(handle));
  }
  // Our adapter closes without fail; the old handle's connection goes now.
  if (old) old->close();
}

// Needs persistDBPath_ to be set for this drive already, and the caller must not hold mPersist_,
// because PersistDBPath locks it. A missing folder is made and hidden; an existing one is used as
// it is, provided it is a directory.
base::Result<DatabasePtr> Store::openOrCreateDriveDB(const Drive& drive) {
  std::string folder = DriveDBFolder(drive);
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return base::fail(base::Error::wrap("failed to stat database directory",
                                                           base::Error(sysError("stat", folder, err))));
    // Something else may create the folder after the stat, so EEXIST counts as success. The mode
    // gives access to the owner alone.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return base::fail(base::Error::wrap("failed to create database directory",
                                          base::Error(sysError("mkdir", folder, errno))));
    if (!fileOperator_)
      return base::fail(base::Error::wrap("failed to hide database directory", base::Error("no file operator")));
    auto hidden = fileOperator_->HideFile(base::Context::background(), folder, false);
    if (!hidden) return base::fail(base::Error::wrap("failed to hide database directory", std::move(hidden.error())));
  } else if (!S_ISDIR(st.st_mode)) {
    return base::fail(fmt::format("location for drive database '{}' exists and is not a directory", folder));
  }
  return openPersistDB(PersistDBPath() + "?_journal_mode=WAL&_synchronous=FULL");
}

base::Result<DatabasePtr> Store::getDriveDB(const Drive& drive) {
  {
    // The inner scope matters: openOrCreateDriveDB locks mPersist_ again to read the path. The
    // path stays recorded even if the open fails, so RepairDB then works on that drive's file.
    base::WriterLock lock(mPersist_);
    persistDBPath_ = DriveDBFile(drive);
  }
  if (drive.ReadOnly) return openReadOnlyDriveDB(drive);
  return openOrCreateDriveDB(drive);
}

base::Status Store::TryInitializePersistence() {
  auto primary = GetPrimaryDrive();
  if (!primary) return base::fail(base::Error::wrap("failed to retrieve primary drive info", std::move(primary.error())));
  // Having no primary drive is not an error: the call succeeds and persistence stays as it was.
  if (!*primary) return {};
  auto handle = getDriveDB(**primary);
  if (!handle) return base::fail(base::Error::wrap("failed to open primary drive database", std::move(handle.error())));
  setPersistDB(std::move(*handle));
  return {};
}

base::Status Store::LoadPersistentDriveDB(const Drive& drive) {
  auto handle = getDriveDB(drive);
  if (!handle) {
    // The cause goes to the log only; the caller's error names just the drive.
    agentcore::logger::GetLogger().Error("failed to load database from drive {}: {}", drive.ID, handle.error().text());
    return base::fail(fmt::format("failed to load persistent database on drive: {}", drive.ID));
  }
  // For a read-only drive the open only shows that the file can be opened; the store keeps its
  // current handle.
  if (!drive.ReadOnly) setPersistDB(std::move(*handle));
  return {};
}

namespace {

// A path that an argument parser could take for an option is given as
// "./<path>".
std::string asArgument(const std::string& path) { return !path.empty() && path.front() == '-' ? "./" + path : path; }

base::Error commandError(const platform::system::ProcessResult& r) {
  // A process that could not start has no exit state worth reporting, so its start error takes
  // precedence.
  base::Error cause = r.start_error ? *r.start_error : base::Error(r.exit_text());
  return agentcore::util::RunError(std::move(cause), r.stdout_data, r.stderr_data);
}

// Drops the newlines and keeps empty lines: "a\n\nb\n" gives "a", "" and "b", with no extra entry
// for the final newline.
std::vector<std::string> lines(const base::Bytes& data) {
  std::vector<std::string> out;
  std::string_view text = base::as_text(data);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// Rebuilds the database file by dumping it to SQL text and loading that into a new file under the
// old name. It needs the `sqlite3` program, and it neither closes nor reopens persistDB_.
base::Status Store::RepairDB(const ProcessRunner& run) {
  std::string path = PersistDBPath();
  std::string backup = path + ".backup";
  if (std::rename(path.c_str(), backup.c_str()) != 0)
    return base::fail(fmt::format("rename {} {}: {}", path, backup, std::strerror(errno)));
  std::error_code ignored;
  // Side files are matched to a database by name, so old ones left here would be taken as
  // belonging to the new file.
  std::filesystem::remove(path + "-wal", ignored);
  std::filesystem::remove(path + "-shm", ignored);

  // The dump and the load are two children with their own arguments, so no
  // shell ever reads the paths.
  auto restore = [&](base::Error err) -> base::Status {
    std::error_code ec;
    // Renaming over a half-loaded new file replaces it. A failure of this rename is ignored, so
    // the caller still gets the error that stopped the repair.
    std::filesystem::rename(backup, path, ec);
    return base::fail(std::move(err));
  };
  platform::system::ProcessSpec dump;
  dump.program = "sqlite3";
  dump.args = {asArgument(backup), ".dump"};
  dump.capture_output = true;
  platform::system::ProcessResult dumped = run(dump);
  if (!dumped.success()) return restore(commandError(dumped));

  platform::system::ProcessSpec load;
  load.program = "sqlite3";
  load.args = {asArgument(path)};
  load.capture_output = true;
  load.stdin_lines = lines(dumped.stdout_data);
  platform::system::ProcessResult loaded = run(load);
  if (!loaded.success()) return restore(commandError(loaded));
  // The backup goes only after the load has succeeded; until then it is the copy that restore puts
  // back.
  std::filesystem::remove(backup, ignored);
  return {};
}

}  // namespace vmcontrol::storage
