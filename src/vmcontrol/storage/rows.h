// Shared helpers of the store's statements: stored time text, row readers
// and the hold-and-check pattern every operation follows.
#pragma once

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace vmcontrol::storage::rows {

using Time = std::chrono::system_clock::time_point;
using base::sqlite::Value;

// "YYYY-MM-DD HH:MM:SS.nnnnnnnnn+00:00" in UTC: fixed width, so the text
// order is the time order.
std::string FormatTime(Time t);
// Reads FormatTime's form (and the same without fraction); NULL or an
// unreadable text gives the zero time.
Time ParseTime(const base::sqlite::Row& row, size_t column);
Time Now();
// t itself, or now when t is zero.
Time OrNow(Time t);

// "?,?,?" for n placeholders.
std::string Placeholders(size_t n);
// The values as statement arguments.
std::vector<Value> TextArgs(const std::vector<std::string>& values);

// True when err is SQLite's unique or primary-key constraint failure.
bool IsConstraintViolation(const base::Error& err);

}  // namespace vmcontrol::storage::rows

// The first two steps of every store operation: take the hold on the
// database's lock for the rest of the scope, and answer `absent` when the
// database is not set. Binds `db` to the database.
#define ZR_STORE_HOLD(LockType, mutex, handle, absent) \
  LockType zr_store_lock(mutex);                       \
  if (!(handle)) return base::fail(absent);            \
  base::sqlite::Database& db = *(handle)
#define ZR_PERSIST_SHARED() ZR_STORE_HOLD(base::ReaderLock, mPersist_, persistDB_, ErrDBUnavailable())
#define ZR_PERSIST_EXCLUSIVE() ZR_STORE_HOLD(base::WriterLock, mPersist_, persistDB_, ErrDBUnavailable())
#define ZR_MAIN_SHARED() ZR_STORE_HOLD(base::ReaderLock, mTemp_, db_, ErrDBUnavailable())
#define ZR_MAIN_EXCLUSIVE() ZR_STORE_HOLD(base::WriterLock, mTemp_, db_, ErrDBUnavailable())
