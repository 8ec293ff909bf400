// The launcher database handle: one SQLite connection, one lock shared by
// every copy, and the prepared statements of the record operations.
//
// Copies of a metaCache share the lock, connection and statements. The
// record operations take `mutex` for their whole duration except where a
// comment says they rely on the single connection alone.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/sqlite.h"
#include "launcher/catalogue/catalogue_records.h"

namespace launcher::catalogue {

struct Settings;

struct WindowGeometry {
  int x = 0, y = 0, w = 0, h = 0;
};

// An arriving bundle in a temporary file of its own in the bundle folder.
// The file goes with the object unless installApplication moved it into
// place. Move-only.
class stagedBundle {
 public:
  stagedBundle(std::string path, uint64_t size) : path_(std::move(path)), size_(size) {}
  stagedBundle(stagedBundle&& other) noexcept
      : path_(std::exchange(other.path_, {})), size_(other.size_) {}
  stagedBundle& operator=(stagedBundle&&) = delete;
  ~stagedBundle();
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  // The file is no longer this object's to remove.
  void release() { path_.clear(); }

 private:
  std::string path_;
  uint64_t size_;
};

class metaCache {
 public:
  using Stmt = std::shared_ptr<base::sqlite::Statement>;

  metaCache() = default;

  std::string Directory;
  // The wall clock of install and launch stamps; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> Clock;
  std::shared_ptr<base::Mutex> mutex;
  // Striped by application version: an import and a delete of one version
  // run one after the other (the database lock is taken inside).
  std::shared_ptr<std::array<std::mutex, 16>> versionLocks = std::make_shared<std::array<std::mutex, 16>>();
  std::shared_ptr<base::sqlite::Database> database;

  // Prepared in this order at open.
  struct Statements {
    Stmt appQuery, appInsert, appSetTimes, appDelete, depQuery, depFind, encDepQuery, depInsert, encDepInsert,
        depDelete, fIDQuery, confQuery, depExists, settingsQuery, settingsInsert, setUpdateUrl, updateLastLaunched,
        appWindowQuery, appWindowInsert, launcherWindowQuery, launcherWindowInsert;
  };
  std::shared_ptr<Statements> stmts;

  // Seconds since 1970 by Clock.
  int64_t nowUnix() const;

  // Settings (no lock: the single connection serialises them).
  base::Result<std::string> getSettingsJSON() const;
  base::Result<Settings> getSettings() const;
  base::Status saveSettingsJSON(const std::string& text) const;

  // Window geometries (lock held throughout). Failures are logged.
  std::optional<WindowGeometry> GetAppWindow() const;
  void SaveAppWindow(int x, int y, int w, int h) const;
  std::optional<WindowGeometry> GetLauncherWindow() const;
  void SaveLauncherWindow(int x, int y, int w, int h) const;

  // ---- Applications and deployments ----
  // (apps_records.cpp, deployment_records.cpp). Codes are errors whose whole
  // text is the code (catalogue_records.h); other failures read "context: cause".

  // Application name -> its versions, ascending; lock held throughout.
  base::Result<std::map<std::string, std::vector<InstalledVersion>>> getApplications() const;
  // The greatest stored version of any application (zero version when none).
  base::Result<IVersion> GetLatestVersionApplication() const;
  struct newApplicationResult {
    int64_t file = 0;
    bool created = false;
  };
  // Finds or creates the row of name and version.
  base::Result<newApplicationResult> NewApplication(const std::string& name, const IVersion& v) const;
  // Writes the bundle as the row's file (through a temporary file of its own,
  // then a rename) under the version's lock; the database lock is held only
  // inside NewApplication and the clean-up. A failed first write leaves
  // neither row nor file.
  base::Result<int64_t> installApplication(const std::string& name, const IVersion& v,
                                           std::string_view bundle) const;
  // The same with a staged file, which is moved into place (and kept by
  // the object when that fails).
  base::Result<int64_t> installApplication(const std::string& name, const IVersion& v,
                                           stagedBundle& staged) const;
  // Writes what read gives into a new temporary file in the bundle folder
  // (mode 0700); a failure of read is returned as it is, and no file stays.
  base::Result<stagedBundle> stageApplication(const base::ReadFunction& read) const;
  // Failures are logged.
  void SetApplicationTimes(int64_t file, int64_t built, int64_t installed) const;
  // Fills build and install times of rows whose install time is 0. Runs on
  // the caller's thread; holds the lock only while listing and per row.
  void backfillApplicationTimes() const;
  base::Status deleteApplication(const std::string& name, const IVersion& v) const;
  std::unique_lock<std::mutex> lockVersion(const std::string& name, const IVersion& v) const;
  // At start-up: removes leftover temporary bundle files and files no row
  // names, and drops rows whose file is missing (each logged).
  void tidyBundleFolder() const;
  base::Result<int64_t> getApplicationFileID(const std::string& name, const IVersion& v) const;
  std::string applicationFilePath(int64_t file) const;
  // The bundle's path after reading it and checking its signature.
  base::Result<std::string> getApplicationPath(const std::string& name, const IVersion& v) const;

  // Regular deployments, then enclave ones; lock held throughout.
  base::Result<std::vector<DeploymentRecord>> getDeployments() const;
  base::Result<std::vector<DeploymentInfo>> queryRegularDeployments() const REQUIRES(*mutex);
  base::Result<std::vector<iEnclaveDeployment>> queryEnclaveDeployments() const REQUIRES(*mutex);
  base::Result<bool> deploymentExists(const std::string& name) const;
  struct newDeploymentResult {
    DeploymentRecord record;
    bool existed = false;
  };
  // Stores a verified configuration with its signature and chain.
  base::Result<newDeploymentResult> newDeployment(const std::string& configuration, std::string_view signature,
                                                  const std::vector<Certificate>& chain) const;
  base::Status deleteDeployment(const std::string& name) const;
  void setLastLaunched(const std::string& name) const;                        // failures logged
  void setUpdateURL(const std::string& name, const std::string& url) const;   // failures logged
  base::Result<std::set<std::string>> updateRepositoryHosts() const;
  base::Result<DeploymentInfo> getDeployment(const std::string& name) const;
  base::Result<std::string> deploymentBaseURL(const std::string& name) const;
  // The stored configuration after verifying it again.
  base::Result<types::LaunchConfig> getDeploymentConfiguration(const std::string& name) const;
  // The preferred version of a deployment (text stored unchanged); lock held.
  base::Status setPreferredApplicationVersion(const std::string& name, const std::string& version) const;

  // Closes the statements and the database; later calls fail at once.
  void close() const;
};

// Opens cache.db: "%s?_busy_timeout=%d" semantics, retries while busy.
base::Result<metaCache> openLauncherDatabaseWith(const std::string& path, std::chrono::milliseconds busy_timeout,
                                                 int attempts, std::chrono::milliseconds wait);
base::Result<metaCache> initCache(std::shared_ptr<base::sqlite::Database> db, const std::string& directory);

// The hint start-up adds for a busy or damaged database at databasePath, or "".
std::string StartupHint(const base::Error& err, const std::string& databasePath);
bool isDatabaseBusy(const base::Error& err);
bool isDatabaseDamaged(const base::Error& err);

// Every row of `meta`, key to value; takes no lock.
base::Result<std::map<std::string, std::string>> GetLauncherMeta(base::sqlite::Database& db);

inline constexpr std::string_view kLauncherVersion = "4.1.5";

}  // namespace launcher::catalogue
