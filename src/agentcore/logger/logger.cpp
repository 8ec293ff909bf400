/*
 * Sends log lines to any number of outputs through one background writer. Log turns a message into
 * a JSON entry for the outputs whose level admits it, while Write passes plain lines to every
 * output. Both clean the text on the calling thread and queue one job per output, which ends in
 * that output's LineWriter. Writers from CreateSource use the logger itself as their sink, so
 * their lines come back through Write. A shared lock guards the list of outputs.
 */
#include "agentcore/logger/logger.h"

#include <ctime>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"

namespace agentcore::logger {
namespace {

using Clock = std::chrono::system_clock;

// Scans left to right and never rescans what it inserted. from must not be empty, since pos would
// then stop advancing.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, and the
// local offset ("Z" when it is zero).
std::string rfc3339_nano(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ns gives secs 0 and
  // frac -1, corrected to secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    // Padding to nine digits keeps leading zeros: 120000000 ends as ".12", but 1000 as ".000001".
    // frac is not zero here, so the trimming loop stops at a digit.
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that both divisions work on a positive number: -12600 seconds
  // gives "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

// One registered output; its lines are written by the logger's writer.
struct Output {
  Output(std::shared_ptr<Sink> sink, LogLevel lvl, int flags) : writer(std::move(sink), "", flags), level(lvl) {}

  LineWriter writer;
  LogLevel level;
};

class LoggerImpl : public Logger {
 public:
  explicit LoggerImpl(base::log::AsyncWriter::Limits limits) : writer_(limits) {}
  ~LoggerImpl() override { Close(); }

  // A sink is registered once, compared by pointer. Adding it again changes nothing, not even its
  // level or flags.
  void AddOutput(std::shared_ptr<Sink> sink, LogLevel level, int flags) override {
    base::WriterLock lock(mu_);
    for (const auto& o : outputs_)
      if (o->writer.sink() == sink) return;
    outputs_.push_back(std::make_shared<Output>(std::move(sink), level, flags));
  }

  // The list is emptied before draining. Log and Write post while holding the lock shared, so once
  // it is held exclusively here no post is halfway, and later calls find no outputs.
  void Close() override {
    {
      base::WriterLock lock(mu_);
      outputs_.clear();  // queued lines keep their output alive
    }
    writer_.drain();
  }

  std::shared_ptr<LineWriter> CreateSource(std::string_view name) override {
    // No time flags here: an output adds its own stamp when the line reaches it.
    return std::make_shared<LineWriter>(shared_from_self(), fmt::format("[{}] ", name), 0);
  }

  void Log(const Context& context, LogLevel level, std::string_view message) override {
    std::string name = LevelName(level);
    std::string clean = sanitize(message);
    base::ReaderLock lock(mu_);
    for (const auto& o : outputs_) {
      // An output takes entries whose level value is equal to or above its own.
      if (static_cast<int>(o->level) > static_cast<int>(level)) continue;
      // Stamping, lower-casing and encoding happen on the writer, not here.
      writer_.post(
          [o, context, name, clean] {
            LogEntry e;
            e.CreatedAt = Clock::now();
            e.LogLevel = name;
            e.Data = base::to_lower(clean);
            e.Context = context;
            o->writer.Print(EntryJSON(e));
          },
          clean.size());
    }
  }

  void SetAsDefaultLogger() override {
    // The capture holds a plain pointer to this logger, which must therefore stay alive as long as
    // lines may arrive through it.
    base::log::capture(
        [](std::string_view line, void* self) { static_cast<LoggerImpl*>(self)->Write(line); }, this);
  }

  size_t Write(std::string_view data) override {
    if (data.empty()) return 0;
    std::string clean = sanitize(data);
    base::ReaderLock lock(mu_);
    // Plain lines carry no level, so the outputs' levels are not consulted.
    for (const auto& o : outputs_) writer_.post([o, clean] { o->writer.Print(clean); }, clean.size());
    return data.size();
  }

  // The logger as a sink for its own line writers. The process-wide logger
  // lives for the whole process; a logger from NewLogger must outlive the
  // writers made from it.
  std::shared_ptr<Sink> shared_from_self() { return std::shared_ptr<Sink>(std::shared_ptr<Sink>{}, this); }

 private:
  base::SharedMutex mu_;
  std::vector<std::shared_ptr<Output>> outputs_ GUARDED_BY(mu_);
  base::log::AsyncWriter writer_;                 // every output's lines, one thread
};

}  // namespace

std::string LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "Trace";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Info: return "Info";
    case LogLevel::Warning: return "Warning";
    case LogLevel::Error: return "Error";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// Writes the entry as given; cleaning and lower-casing the data have already been done in Log.
std::string EntryJSON(const LogEntry& e) {
  base::json::Value v = base::json::Value::object();
  v["id"] = e.ID;
  v["ts"] = rfc3339_nano(e.CreatedAt);
  v["log_level"] = e.LogLevel;
  v["data"] = e.Data;
  base::json::Value ctx = base::json::Value::object();
  ctx["user_id"] = e.Context.UserID;
  v["context"] = std::move(ctx);
  return base::json::write(v);
}

LineWriter::LineWriter(std::shared_ptr<Sink> sink, std::string prefix, int flags)
    : sink_(std::move(sink)), prefix_(std::move(prefix)), flags_(flags) {}

void LineWriter::Print(std::string_view text) {
  std::string line = prefix_;
  // kUTC alone adds no stamp, it only selects the zone. kMicroseconds implies the time of day even
  // without kTime.
  if (flags_ & (kDate | kTime | kMicroseconds)) {
    auto now = Clock::now();
    std::time_t secs = Clock::to_time_t(now);
    std::tm tm{};
    if (flags_ & kUTC) gmtime_r(&secs, &tm);
    else localtime_r(&secs, &tm);
    if (flags_ & kDate) line += fmt::format("{:04d}/{:02d}/{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (flags_ & (kTime | kMicroseconds)) {
      line += fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (flags_ & kMicroseconds) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
        line += fmt::format(".{:06d}", us);
      }
      line += ' ';
    }
  }
  line += text;
  // A line that already ends in a newline, such as one from a source writer, gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  // The line is built before locking and handed over in one Write, so lines printed through this
  // writer by several threads don't mix.
  std::lock_guard lock(mu_);
  sink_->Write(line);
}

Logger& GetLogger() {
  // Never deleted, so code that runs during static destruction can still log.
  static LoggerImpl* logger = new LoggerImpl({});  // lives for the whole process
  return *logger;
}

std::unique_ptr<Logger> NewLogger(base::log::AsyncWriter::Limits limits) {
  return std::make_unique<LoggerImpl>(limits);
}

// Breaks up double braces and replaces angle brackets: "{{a}} <b>" becomes "{[a]} (b)". Single
// braces stay as they are.
std::string sanitize(std::string_view text) {
  std::string s = replace_all(std::string(text), "{{", "{[");
  s = replace_all(std::move(s), "}}", "]}");
  s = replace_all(std::move(s), "<", "(");
  return replace_all(std::move(s), ">", ")");
}

}  // namespace agentcore::logger
