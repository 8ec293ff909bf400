// A small generic record store over its own SQLite database, and the
// annotation rules on top of it.
//
// CrudStore does create (an upsert), read, update, delete and distinct-
// column queries for any record type that has a Model (table, columns,
// values, loading). CrudManager adds a permission hook and a statistics
// hook; AnnotationsManager gives both the annotation rules.
//
// Threading: the database opens once, on first use, under the store's
// lock; the handle serialises statements itself, so all operations may run
// from many threads. The chain keeps no other state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/sqlite.h"
#include "vmcontrol/connection/request.h"

namespace vmcontrol::crud {

using Time = std::chrono::system_clock::time_point;
using base::sqlite::Value;

struct FileParams {
  std::string DriveID;  // "driveID"
  std::string Path;     // "path"
};
ZR_JSON_FIELDS(FileParams, ZR_FIELD(DriveID, "driveID"), ZR_FIELD(Path, "path"))

// A value a user attaches to a file; FileParams' fields sit at the top
// level of the record and of the table.
struct Annotations : FileParams {
  uint64_t ID = 0;          // "id"; given by the database when 0 on insert
  std::string User;         // "user": the owning agent user's ID
  base::json::Value Value;  // "value", stored as JSON text
  Time CreatedAt;           // "createdAt"
  Time UpdatedAt;           // "updatedAt"
};
[[maybe_unused]] inline auto json_fields(const Annotations*) {
  using A = Annotations;
  return std::make_tuple(base::json::field<A, uint64_t>("id", &A::ID),
                         base::json::field<A, std::string>("driveID", &A::DriveID),
                         base::json::field<A, std::string>("path", &A::Path),
                         base::json::field<A, std::string>("user", &A::User),
                         base::json::field<A, base::json::Value>("value", &A::Value),
                         base::json::field<A, Time>("createdAt", &A::CreatedAt),
                         base::json::field<A, Time>("updatedAt", &A::UpdatedAt));
}

// A typed key-value setting; (Type, Group, Key) is unique.
struct Setting {
  std::string Type;         // "type": "User" or "General"
  std::string Group;        // "group"
  std::string Key;          // "key"
  base::json::Value Value;  // "value", stored as JSON text

  bool IsUserSetting() const { return Type == "User"; }
  bool IsGeneralSetting() const { return Type == "General"; }
};
ZR_JSON_FIELDS(Setting, ZR_FIELD(Type, "type"), ZR_FIELD(Group, "group"), ZR_FIELD(Key, "key"),
               ZR_FIELD(Value, "value"))

// Annotation statistics of one query.
struct AnnotationStats {
  int64_t Count = 0;  // "count"
  int64_t Users = 0;  // "users": distinct User values
};
ZR_JSON_FIELDS(AnnotationStats, ZR_FIELD(Count, "count"), ZR_FIELD(Users, "users"))

// What the store knows of a record type's table.
struct ModelInfo {
  std::string_view table;
  std::vector<std::string_view> columns;  // declared order
  int primaryKey = -1;                    // index into columns, -1 for none
  int createdAt = -1;                     // set by the store on insert
  int updatedAt = -1;                     // set by the store on insert and update
};

// A record's column values in declared order, and which are zero (a zero
// field sets no condition in a filter).
struct Columns {
  std::vector<Value> values;
  std::vector<bool> zero;
};

template <class T>
struct Model;  // info, columns, load, setKey, setTimes, setUpdated

template <>
struct Model<Annotations> {
  static const ModelInfo& info();
  static Columns columns(const Annotations& a);
  static Annotations load(const base::sqlite::Row& r);
  static void setKey(Annotations& a, int64_t id) { a.ID = static_cast<uint64_t>(id); }
  static void setTimes(Annotations& a, Time created, Time updated) {
    a.CreatedAt = created;
    a.UpdatedAt = updated;
  }
  static void setUpdated(Annotations& a, Time updated) { a.UpdatedAt = updated; }
};

template <>
struct Model<Setting> {
  static const ModelInfo& info();
  static Columns columns(const Setting& s);
  static Setting load(const base::sqlite::Row& r);
  static void setKey(Setting&, int64_t) {}
  static void setTimes(Setting&, Time, Time) {}
  static void setUpdated(Setting&, Time) {}
};

class CrudStore {
 public:
  // path: the SQLite connection string; nothing is opened yet.
  explicit CrudStore(std::string path) : Path(std::move(path)) {}

  // Tables, columns and indexes of Annotations, then of Setting; the
  // second runs even when the first failed; the failures joined.
  base::Status AutoMigrate();

  // An upsert: a conflict with a stored row (the primary key, or a unique
  // index of a record without one) updates it with every column but the
  // key and the creation time.
  template <class T>
  base::Status Create(T& record) {
    auto info = Model<T>::info();
    Columns c = Model<T>::columns(record);
    Time created{}, updated{};
    int64_t id = 0;
    auto st = create(info, c, id, created, updated);
    if (st) {
      if (info.primaryKey >= 0 && id) Model<T>::setKey(record, id);
      Model<T>::setTimes(record, created, updated);
    }
    return st;
  }

  // Every row whose columns equal the filter's non-zero fields.
  template <class T>
  base::Status Read(const T& filter, std::vector<std::shared_ptr<T>>& out) {
    TRY_ASSIGN(auto found, read(Model<T>::info(), Model<T>::columns(filter)));
    out.clear();
    for (const auto& r : found) out.push_back(std::make_shared<T>(Model<T>::load(r)));
    return {};
  }
  // The first matching row; out stays as it was when none matches.
  template <class T>
  base::Status Read(const T& filter, T& out) {
    TRY_ASSIGN(auto found, read(Model<T>::info(), Model<T>::columns(filter), true));
    if (!found.empty()) out = Model<T>::load(found.front());
    return {};
  }

  // Saves the whole record: key 0 inserts, else every column of the row
  // with that key is overwritten (zero values included), and a missing row
  // is inserted. A record type without a key has nothing to update by.
  template <class T>
  base::Status Update(T& record) {
    auto info = Model<T>::info();
    Columns c = Model<T>::columns(record);
    if (info.primaryKey < 0) return base::fail(std::string(kMissingCondition));
    if (c.zero[static_cast<size_t>(info.primaryKey)]) return Create(record);
    Time updated{};
    TRY_ASSIGN(bool changed, update(info, c, updated));
    if (!changed) return Create(record);
    Model<T>::setUpdated(record, updated);
    return {};
  }

  // Deletes the rows matching the filter's non-zero fields; no condition
  // deletes nothing and fails.
  template <class T>
  base::Status Delete(const T& filter) {
    return remove(Model<T>::info(), Model<T>::columns(filter));
  }

  // The distinct values of one column (a quoted identifier, never SQL).
  template <class T>
  base::Result<std::vector<Value>> ListDistinctItemsOfAColumn(const std::string& column) {
    return distinct(Model<T>::info(), column);
  }

  static constexpr std::string_view kMissingCondition = "WHERE conditions required";

  const std::string Path;

 private:
  base::Result<std::shared_ptr<base::sqlite::Database>> getDB();
  base::Status create(const ModelInfo& info, const Columns& c, int64_t& id, Time& created, Time& updated);
  base::Result<std::vector<base::sqlite::Row>> read(const ModelInfo& info, const Columns& filter, bool first = false);
  base::Result<bool> update(const ModelInfo& info, const Columns& c, Time& updated);
  base::Status remove(const ModelInfo& info, const Columns& filter);
  base::Result<std::vector<Value>> distinct(const ModelInfo& info, const std::string& column);

  base::Mutex mu_;                                              // guards the opening
  std::shared_ptr<base::sqlite::Database> db_ GUARDED_BY(mu_);  // absent until first use
};

// The store's operations with a permission hook (always true) and a
// statistics hook (always "Stats not implemented").
class CrudManager {
 public:
  explicit CrudManager(std::shared_ptr<CrudStore> store) : store_(std::move(store)) {}

  base::Status AutoMigrate() { return store_->AutoMigrate(); }
  template <class T>
  base::Status Create(T& r) { return store_->Create(r); }
  template <class T, class Out>
  base::Status Read(const T& filter, Out& out) { return store_->Read(filter, out); }
  template <class T>
  base::Status Update(T& r) { return store_->Update(r); }
  template <class T>
  base::Status Delete(const T& filter) { return store_->Delete(filter); }
  template <class T>
  base::Result<std::vector<Value>> ListDistinctItemsOfAColumn(const std::string& column) {
    return store_->ListDistinctItemsOfAColumn<T>(column);
  }
  template <class T, class Out>
  base::Result<AnnotationStats> Stats(const T&, Out&) { return base::fail("Stats not implemented"); }
  template <class T>
  bool CheckPermission(const T&, const connection::Request&) { return true; }

  CrudStore& Store() { return *store_; }

 private:
  std::shared_ptr<CrudStore> store_;
};

std::shared_ptr<CrudManager> NewCrudManager(std::shared_ptr<CrudStore> store);

// The annotation rules over a CrudManager.
class AnnotationsManager {
 public:
  explicit AnnotationsManager(std::shared_ptr<CrudManager> manager) : manager_(std::move(manager)) {}

  base::Status AutoMigrate() { return manager_->AutoMigrate(); }
  base::Status Create(Annotations& a) { return manager_->Create(a); }
  template <class Out>
  base::Status Read(const Annotations& filter, Out& out) { return manager_->Read(filter, out); }
  // Both need the annotation's ID; without one they are refused, so no
  // other annotation is ever changed or deleted by the remaining fields.
  base::Status Update(Annotations& a);
  base::Status Delete(const Annotations& filter);
  template <class T>
  base::Result<std::vector<Value>> ListDistinctItemsOfAColumn(const std::string& column) {
    return manager_->ListDistinctItemsOfAColumn<T>(column);
  }

  // Count and distinct users of the annotations matching filter.
  base::Result<AnnotationStats> Stats(const Annotations& filter, std::vector<std::shared_ptr<Annotations>>& out);
  // Any other out reads and then fails with "Invalid type read from database".
  base::Result<AnnotationStats> Stats(const Annotations& filter, Annotations& out);

  // By the request's target: "read" and "stats" always; "create" for a
  // manager or the record's own user; "update" and "delete" when the stored
  // annotation with the record's ID (never 0) is read and the caller
  // manages or owns it; anything else never.
  bool CheckPermission(const Annotations& record, const connection::Request& request);
  template <class T>
  bool CheckPermission(const T&, const connection::Request&) {
    return false;  // not an annotation
  }

 private:
  std::shared_ptr<CrudManager> manager_;
};

std::shared_ptr<AnnotationsManager> NewAnnotationsManager(std::shared_ptr<CrudManager> manager);

}  // namespace vmcontrol::crud
