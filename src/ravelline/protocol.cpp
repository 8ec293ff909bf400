#include "ravelline/protocol.h"

#include <cstdio>

#include "base/log.h"

namespace ravelline {

std::string SemVer::String() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

SemVer SemVerFromString(std::string_view text) {
  SemVer v;
  uint8_t* parts[] = {&v.Major, &v.Minor, &v.Patch};
  size_t pos = 0;
  for (auto* part : parts) {
    unsigned value = 0;
    bool any = false;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
      if (value > 255) return v;  // does not fit: this part and the rest stay 0
      any = true;
    }
    if (!any) return v;
    *part = static_cast<uint8_t>(value);
    if (pos >= text.size() || text[pos] != '.') return v;
    ++pos;
  }
  return v;
}

SemVer ProtocolVersion() { return SemVerFromString("1.0.2"); }

base::Status CheckCompatible(SemVer own, SemVer peer, bool is_server) {
  bool ok = own.Major == peer.Major && (is_server ? peer.Minor <= own.Minor : peer.Minor >= own.Minor);
  if (ok) return {};
  return base::fail(fmt::format("peer protocol version is {}, must be {}.[{}{}].[any]", peer.String(), own.Major,
                                is_server ? "<=" : ">=", own.Minor));
}

void Logger::log(LogLevel message_level, std::string_view text) const {
  if (message_level == 0 || message_level > level) return;
  if (dest)
    dest(text);
  else
    base::log::write(text);
}

}  // namespace ravelline
