/*
 * Keeps the launcher settings as one JSON text and the last geometry of the application and
 * launcher windows, all through the prepared statements of metaCache. Settings are read as text
 * first and then decoded into the record, and their errors go back to the caller. The window calls
 * hold the mutex around their statement and only log a failure, so a caller sees an absent
 * geometry and never an error.
 */
#include "launcher/catalogue/settings.h"

#include "base/log.h"
#include "launcher/catalogue/meta_cache.h"

namespace launcher::catalogue {

std::string encodeSettings(const Settings& s) {
  // A generic value is re-encoded with its members sorted by name.
  Settings copy = s;
  copy.PreferredBrowser = base::json::sorted(s.PreferredBrowser);
  return base::json::encode_text(copy);
}

base::Result<std::string> metaCache::getSettingsJSON() const {
  auto row = stmts->settingsQuery->query_row();
  if (!row) {
    // No stored row counts as an empty object, so getSettings can decode the result the same way
    // before and after the first save.
    if (base::sqlite::is_no_rows(row.error())) return std::string("{}");
    return base::fail(row.error());
  }
  return row->text(0);
}

base::Result<Settings> metaCache::getSettings() const {
  TRY_ASSIGN(std::string text, getSettingsJSON());
  Settings s;
  TRY(base::json::decode_text(text, s));
  return s;
}

base::Status metaCache::saveSettingsJSON(const std::string& text) const {
  TRY(stmts->settingsInsert->exec({text}));
  return {};
}

namespace {

// Both callers lock the mutex first and keep it until the row has been copied into the result.
std::optional<WindowGeometry> scanWindow(const metaCache::Stmt& query) {
  auto rows = query->query();
  if (!rows) {
    base::log::printf("error reading a saved window position: {}", rows.error().text());
    return std::nullopt;
  }
  if (rows->empty()) return std::nullopt;
  const auto& r = rows->front();
  // Columns are taken by position, so the query must select them in the order of the
  // WindowGeometry fields.
  return WindowGeometry{static_cast<int>(r.integer(0)), static_cast<int>(r.integer(1)), static_cast<int>(r.integer(2)),
                        static_cast<int>(r.integer(3))};
}

}  // namespace

std::optional<WindowGeometry> metaCache::GetAppWindow() const {
  base::MutexLock lock(*mutex);
  return scanWindow(stmts->appWindowQuery);
}

std::optional<WindowGeometry> metaCache::GetLauncherWindow() const {
  base::MutexLock lock(*mutex);
  return scanWindow(stmts->launcherWindowQuery);
}

void metaCache::SaveAppWindow(int x, int y, int w, int h) const {
  base::MutexLock lock(*mutex);
  auto r = stmts->appWindowInsert->exec({int64_t{x}, int64_t{y}, int64_t{w}, int64_t{h}});
  if (!r) base::log::printf("error saving application window position: {}", r.error().text());
}

void metaCache::SaveLauncherWindow(int x, int y, int w, int h) const {
  base::MutexLock lock(*mutex);
  auto r = stmts->launcherWindowInsert->exec({int64_t{x}, int64_t{y}, int64_t{w}, int64_t{h}});
  if (!r) base::log::printf("error saving launcher window position: {}", r.error().text());
}

}  // namespace launcher::catalogue
