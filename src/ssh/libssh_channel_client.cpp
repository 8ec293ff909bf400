#include "ssh/libssh_channel_client.h"

#include "base/http.h"

namespace ssh {

namespace {

class ChannelStream final : public Stream {
 public:
  explicit ChannelStream(std::unique_ptr<Channel> ch) : ch_(std::move(ch)) {}
  base::Result<size_t> Read(std::span<uint8_t> p) override { return ch_->Read(p); }
  base::Status Write(std::span<const uint8_t> p) override { return ch_->Write(p); }
  base::Status Close() override { return ch_->Close(); }

 private:
  std::unique_ptr<Channel> ch_;
};

class LibsshChannelClient final : public ChannelClient {
 public:
  explicit LibsshChannelClient(std::unique_ptr<Session> s) : session_(std::move(s)) {}

  base::Result<std::unique_ptr<Stream>> Dial(std::string_view network, std::string_view address) override {
    if (network != "tcp") return base::fail("ssh: unsupported network " + std::string(network));
    TRY_ASSIGN(auto hp, base::http::split_host_port_number(address));
    TRY_ASSIGN(auto ch, session_->OpenDirectTCPIP(hp.first, hp.second));
    return std::unique_ptr<Stream>(std::make_unique<ChannelStream>(std::move(ch)));
  }
  std::string RemoteAddr() const override { return session_->RemoteAddr(); }
  base::Status Close() override {
    session_->Close();
    return {};
  }

 private:
  std::unique_ptr<Session> session_;
};

}  // namespace

base::Result<std::unique_ptr<ChannelClient>> DialChannelClient(const DialOptions& opts) {
  TRY_ASSIGN(auto s, Session::Dial(opts));
  return NewChannelClient(std::move(s));
}

std::unique_ptr<ChannelClient> NewChannelClient(std::unique_ptr<Session> session) {
  return std::make_unique<LibsshChannelClient>(std::move(session));
}

}  // namespace ssh
