// The agent's process-wide levelled logger.
//
// Every agent module logs through GetLogger(). A call formats its message,
// cleans it (sanitize) and hands one JSON line per entry to each output
// whose level admits it:
//   {"id":0,"ts":"<RFC 3339, nanoseconds>","log_level":"Info","data":"<lower-cased message>","context":{"user_id":""}}
// Outputs are registered by the embedding program; with none, entries are
// formatted, cleaned and dropped.
//
// Threading: any thread may log at any time and never blocks on an output.
// The lines of every output are written by one thread of base/log's
// AsyncWriter through a bounded queue: when an output falls behind past the
// bound, the oldest waiting lines are dropped. AddOutput and Close are for
// set-up and tear-down; they are safe to call at any time, Close not from a
// sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log.h"

namespace agentcore::logger {

enum class LogLevel : int { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4 };

// "Trace" .. "Error"; empty for any other value.
std::string LevelName(LogLevel level);

// Who an entry is written for.
struct Context {
  std::string UserID;  // "user_id"; empty when none
};

// One log line; also a row of the agent store.
struct LogEntry {
  uint64_t ID = 0;                                   // "id"
  std::chrono::system_clock::time_point CreatedAt;   // "ts"
  std::chrono::system_clock::time_point UpdatedAt;   // not written
  std::string LogLevel;                              // "log_level"
  std::string Data;                                  // "data"
  logger::Context Context;                           // "context"
};

// The compact JSON line of an entry (without a line end).
std::string EntryJSON(const LogEntry& entry);

// A byte sink. Write may be called from several threads at once only when
// the sink says so; LineWriter serialises its own calls.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual size_t Write(std::string_view data) = 0;
};

// Header flags of a LineWriter.
enum LineFlags : int {
  kDate = 1,          // 2009/01/23
  kTime = 2,          // 01:23:23
  kMicroseconds = 4,  // 01:23:23.123123, with kTime
  kUTC = 8,           // universal time instead of local
};

// Writes one whole line per call: prefix, header, text, a line end unless
// the text ends with one. Safe for concurrent use.
class LineWriter {
 public:
  LineWriter(std::shared_ptr<Sink> sink, std::string prefix, int flags);
  void Print(std::string_view text);
  const std::shared_ptr<Sink>& sink() const { return sink_; }

 private:
  std::shared_ptr<Sink> sink_;
  std::string prefix_;
  int flags_;
  std::mutex mu_;  // one line at a time
};

class Logger : public Sink {
 public:
  // Registers an output; a sink already registered keeps its first level
  // and flags.
  virtual void AddOutput(std::shared_ptr<Sink> sink, LogLevel level, int flags) = 0;
  // Removes every output and waits until each has written what it was given.
  virtual void Close() = 0;
  // A line writer into this logger with the prefix "[name] " and no header.
  virtual std::shared_ptr<LineWriter> CreateSource(std::string_view name) = 0;
  // Writes one entry of an already formatted message.
  virtual void Log(const Context& context, LogLevel level, std::string_view message) = 0;
  // Sends the launcher's process-wide line log (base/log.h) into this logger.
  virtual void SetAsDefaultLogger() = 0;
  // Cleans the text and writes it unchanged otherwise (no JSON, no level
  // test) to every output; empty input does nothing.
  size_t Write(std::string_view data) override = 0;

  template <class... A>
  void Trace(fmt::format_string<A...> f, A&&... a) { Log({}, LogLevel::Trace, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Debug(fmt::format_string<A...> f, A&&... a) { Log({}, LogLevel::Debug, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Info(fmt::format_string<A...> f, A&&... a) { Log({}, LogLevel::Info, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Warning(fmt::format_string<A...> f, A&&... a) {
    Log({}, LogLevel::Warning, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Error(fmt::format_string<A...> f, A&&... a) { Log({}, LogLevel::Error, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void TraceWithContext(const Context& c, fmt::format_string<A...> f, A&&... a) {
    Log(c, LogLevel::Trace, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void DebugWithContext(const Context& c, fmt::format_string<A...> f, A&&... a) {
    Log(c, LogLevel::Debug, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void InfoWithContext(const Context& c, fmt::format_string<A...> f, A&&... a) {
    Log(c, LogLevel::Info, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void WarningWithContext(const Context& c, fmt::format_string<A...> f, A&&... a) {
    Log(c, LogLevel::Warning, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void ErrorWithContext(const Context& c, fmt::format_string<A...> f, A&&... a) {
    Log(c, LogLevel::Error, fmt::format(f, std::forward<A>(a)...));
  }
};

// The process-wide logger, made on first use with no outputs.
Logger& GetLogger();

// A new logger with no outputs (tests; the agent uses GetLogger), its
// queue bounded by limits.
std::unique_ptr<Logger> NewLogger(base::log::AsyncWriter::Limits limits = {});

// "{{" -> "{[", then "}}" -> "]}", then "<" -> "(", then ">" -> ")".
std::string sanitize(std::string_view text);

}  // namespace agentcore::logger
