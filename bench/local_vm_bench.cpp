// The local VM's file reads and listings over its agent socket on loopback,
// beside OpenSSH's sftp in batch mode on the same files against a loopback
// sshd: a 64 MiB file read whole with "fs:read_elevated" against "get", and
// a folder of 10,000 files listed with "fs:list_dir_elevated" against "ls".
//
// Each figure is the best of LOCAL_VM_BENCH_ROUNDS runs (3 by default); the
// sftp runs have their log-in and start-up ("pwd" alone) taken out, as ours
// excludes the dial and the handshake. The files live under the sshd's
// test home (a mkdtemp folder), which the VM reads through its drive C:.
// sshd needs root; without it the VM figures are printed alone.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>

#include "bench_rows.h"
#include "fakes/sshd/sshd_fixture.h"
#include "base/http.h"
#include "base/tasks.h"
#include "base/websocket.h"
#include "vmcontrol/channel_peer.h"
#include "vmcontrol/drives/drive.h"
#include "vmcontrol/fs/drive_fs_service.h"
#include "vmcontrol/storage/store.h"
#include "vmserver/backend_client.h"
#include "vmserver/services.h"
#include "vmserver/websocket_server.h"

namespace {

using namespace vmcontrol;
namespace sc = connection::secureconn;
namespace crypto = util::crypto;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileMiB = 64;
constexpr int kFiles = 10000;

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& what) {
  std::cerr << "local_vm_bench: " << what << "\n";
  std::exit(1);
}

// The local VM, assembled as the launcher's set-up assembles it, behind
// /proxy/vm/ws of an HTTP server on a free loopback port.
class LocalVM {
 public:
  static base::Result<std::unique_ptr<LocalVM>> Start() {
    auto vm = std::unique_ptr<LocalVM>(new LocalVM());
    TRY_ASSIGN(vm->userKey_, crypto::GenerateRSAKey(2048));
    TRY_ASSIGN(auto serverKey, crypto::GenerateRSAKey(2048));
    TRY_ASSIGN(vm->serverPub_, serverKey.Public());
    TRY_ASSIGN(auto userPub, vm->userKey_.Public());
    auto owner = std::make_shared<connection::UserInfo>();
    owner->ID = "bench-owner";
    TRY_ASSIGN(owner->PublicKeyDER, crypto::KeyToDER(userPub));
    owner->Role = permissions::RoleManager;
    owner->Permissions = permissions::Permission(286);
    TRY_ASSIGN(auto store, storage::MakeStoreForZorurud("file:persistmemdb-bench?mode=memory&cache=shared",
                                                        "file:memdb-bench?mode=memory&cache=shared", nullptr));
    vm->services_ = vmserver::NewServices(store, owner, "127.0.0.1:9", {});
    vm->ws_ = std::make_unique<vmserver::WebSocketVMServer>(
        vm->services_, serverKey, [](const std::string& host) { return vmserver::NewMorvaneBackend(host); });
    LocalVM* self = vm.get();
    vm->server_ = std::make_unique<base::http::Server>([self](base::http::ResponseWriter& w, base::http::Request& r) {
      if (r.path != "/proxy/vm/ws") return base::http::plain_error(w, "404 page not found", 404);
      auto ws = w.upgrade_websocket(r);
      if (!ws) return;
      (*ws)->set_read_limit(size_t{1} << 30);
      auto socket = sc::WrapWebSocket(std::move(*ws));
      (void)self->ws_->HandoffConn(base::Context::background(), socket);
      (void)socket->Close();
    });
    TRY_ASSIGN(vm->listener_, base::http::Listener::listen("127.0.0.1", 0));
    vm->serving_.spawn([self] { (void)self->server_->serve(*self->listener_); });
    return vm;
  }
  ~LocalVM() {
    if (ws_) ws_->CloseZorurudions();
    if (server_) server_->close();
    if (listener_) listener_->close();
    serving_.join_all();
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(listener_->port()) + "/proxy/vm/ws"; }
  base::http::Headers DialHeaders() const { return {}; }
  std::string UserID() const { return "bench-owner"; }
  const crypto::PrivateKey& UserKey() const { return userKey_; }
  const crypto::PublicKey& ServerKey() const { return serverPub_; }

 private:
  LocalVM() = default;
  crypto::PrivateKey userKey_;
  crypto::PublicKey serverPub_;
  std::shared_ptr<vmserver::Services> services_;
  std::unique_ptr<vmserver::WebSocketVMServer> ws_;
  std::unique_ptr<base::http::Server> server_;
  std::unique_ptr<base::http::Listener> listener_;
  base::TaskGroup serving_;
};

class Client {
 public:
  explicit Client(testing::ChannelPeer peer) : peer_(std::move(peer)) {}

  // The reply's payload to one request; dies on an agent error.
  template <class P>
  base::Bytes call(const char* type, const P& params) {
    return callRaw(type, base::msgpack::encode(params));
  }
  base::Bytes callRaw(const char* type, const std::string& payload) {
    connection::Request r;
    r.ID = next_++;
    r.Type = *connection::NamespacedType::Parse(type);
    r.Payload = base::as_bytes(payload);
    if (auto st = peer_.Send(sc::requestTag, r); !st) die(std::string(type) + ": " + st.error().text());
    auto reply = peer_.NextReply();
    if (!reply) die(std::string(type) + ": " + reply.error().text());
    if (reply->IsError) die(std::string(type) + ": " + std::string(base::as_text(reply->Payload)));
    return std::move(reply->Payload);
  }

 private:
  testing::ChannelPeer peer_;
  uint32_t next_ = 1;
};

std::string homeDriveID(Client& c) {
  base::Bytes raw = c.callRaw("drives:list", "\xc0");  // nil
  std::vector<drives::Drive> list;
  if (auto st = base::msgpack::decode(base::as_text(raw), list); !st) die("drives:list: " + st.error().text());
  for (const auto& d : list)
    if (d.DiskNum == 1) return d.ID;
  die("drives:list: no home drive");
}

// Files in a folder listing, from the reply's MessagePack array.
size_t countEntries(const base::Bytes& raw) {
  std::vector<base::msgpack::Value> entries;
  if (auto st = base::msgpack::decode(base::as_text(raw), entries); !st) die("list_dir: " + st.error().text());
  return entries.size();
}

void makeFiles(const std::string& dir, uid_t owner) {
  std::string body(kFileMiB << 20, '\0');
  std::mt19937_64 g(11);
  for (size_t i = 0; i + 8 <= body.size(); i += 8) {
    uint64_t v = g();
    std::memcpy(body.data() + i, &v, 8);
  }
  std::ofstream(dir + "/big.bin", std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
  std::filesystem::create_directory(dir + "/many");
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/many/f%05d.txt", i);
    std::ofstream(dir + name) << i << "\n";
  }
  if (owner != 0) {
    ::chown((dir + "/big.bin").c_str(), owner, owner);
    ::chown((dir + "/many").c_str(), owner, owner);
  }
}

}  // namespace

int main() {
  // As the agent's own start-up: large message buffers stay with the process.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const char* roundsEnv = std::getenv("LOCAL_VM_BENCH_ROUNDS");
  const int rounds = roundsEnv ? std::max(1, std::atoi(roundsEnv)) : 3;

  fakes::SshdFixture sshd;
  std::string why = sshd.Start();
  std::string dir;
  std::string scratch;  // our own folder when sshd cannot run
  if (why.empty()) {
    dir = sshd.Home();
  } else {
    char tmpl[] = "/tmp/local-vm-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp failed");
    dir = scratch = tmpl;
    std::cerr << "local_vm_bench: no sftp reference: " << why << "\n";
  }
  makeFiles(dir, why.empty() ? sshd.Uid() : 0);

  auto target = LocalVM::Start();
  if (!target) die("local VM: " + target.error().text());
  base::http::DialOptions dial;
  dial.headers = (*target)->DialHeaders();
  dial.proxy_from_environment = false;
  auto ws = base::http::dial_websocket((*target)->URL(), dial);
  if (!ws) die("dial: " + ws.error().text());
  auto peer = testing::ClientHandshake(sc::WrapWebSocket(std::move(*ws)), (*target)->UserID(),
                                       (*target)->UserKey(), (*target)->ServerKey());
  if (!peer) die("handshake: " + peer.error().text());
  Client client(std::move(*peer));
  const std::string drive = homeDriveID(client);

  double read = std::numeric_limits<double>::max(), list = read;
  for (int i = 0; i < rounds; ++i) {
    fs::ReadParams rp;
    rp.DriveID = drive;
    rp.Path = dir + "/big.bin";
    auto t0 = Clock::now();
    base::Bytes raw = client.call("fs:read_elevated", rp);
    base::Bytes data;
    if (auto st = base::msgpack::decode(base::as_text(raw), data); !st) die("read: " + st.error().text());
    read = std::min(read, seconds(t0));
    if (data.size() != kFileMiB << 20) die("read " + std::to_string(data.size()) + " bytes");

    fs::ListDirectoryParams lp;
    lp.DriveID = drive;
    lp.Path = dir + "/many";
    t0 = Clock::now();
    size_t n = countEntries(client.call("fs:list_dir_elevated", lp));
    list = std::min(list, seconds(t0));
    if (n != kFiles) die("listed " + std::to_string(n) + " files");
  }
  std::cerr << "local VM: read " << read << " s, list " << list << " s (best of " << rounds << ")\n";

  double refGet = -1, refLs = -1;
  if (why.empty()) {
    const std::string sdir = sshd.Dir();
    if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + sdir + "/user_key && cp " + sdir +
                     "/user_key.pub " + sdir + "/authorized_keys && chmod 644 " + sdir + "/authorized_keys")
                        .c_str()) != 0)
      die("ssh-keygen failed");
    auto openssh = [&](const std::string& batch) {
      std::ofstream(sdir + "/batch") << batch << "\n";
      std::string cmd = "sftp -q -i " + sdir +
                        "/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -P " +
                        std::to_string(sshd.Port()) + " -b " + sdir + "/batch " + sshd.User() +
                        "@127.0.0.1 >/dev/null";
      auto t0 = Clock::now();
      return std::system(cmd.c_str()) == 0 ? seconds(t0) : -1.0;
    };
    double login = std::numeric_limits<double>::max(), get = login, ls = login;
    for (int i = 0; i < rounds; ++i) {
      login = std::min(login, openssh("pwd"));
      get = std::min(get, openssh("get big.bin /dev/null"));
      ls = std::min(ls, openssh("ls -l many"));
    }
    if (login < 0 || get < 0 || ls < 0) die("OpenSSH sftp failed\n" + sshd.Log().substr(0, 2000));
    refGet = std::max(get - login, 1e-6);
    refLs = std::max(ls - login, 1e-6);
    std::cerr << "sftp: log-in " << login << " s, get " << refGet << " s, ls " << refLs << " s\n";
  }

  const double mib = static_cast<double>(kFileMiB);
  auto ref = [](double s, const std::string& text) { return s < 0 ? std::string("n/a") : text; };
  bench::print_row("local VM: fs:read_elevated 64 MiB", bench::format("%.1f MiB/s", mib / read),
                   ref(refGet, bench::format("sftp get %.1f MiB/s", mib / refGet)),
                   ref(refGet, bench::format("%.2fx", refGet / read)), "report", true);
  bench::print_row("local VM: fs:list_dir_elevated 10,000 files", bench::format("%.1f ms", list * 1000),
                   ref(refLs, bench::format("sftp ls -l %.1f ms", refLs * 1000)),
                   ref(refLs, bench::format("%.2fx", refLs / list)), "report", true);
  target->reset();
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
  return 0;
}
