// The local VM's file reads and listings over its agent socket on loopback,
// as a launched application reaches them (the launcher object in this
// process, /proxy/vm/setup, then /proxy/vm/ws with the session key), beside
// OpenSSH's sftp in batch mode on the same files against a loopback
// sshd: a 64 MiB file read whole with "fs:read_elevated" against "get", and
// a folder of 10,000 files listed with "fs:list_dir_elevated" against "ls".
//
// Each figure is the best of LOCAL_VM_BENCH_ROUNDS runs (3 by default); the
// sftp runs have their log-in and start-up ("pwd" alone) taken out, as ours
// excludes the dial and the handshake. The files live under the sshd's
// test home (a mkdtemp folder), which the VM reads through its drive C:.
// sshd needs root; without it the VM figures are printed alone.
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
#include "launcher/mo_launcher.h"
#include "platform/system/allocator.h"
#include "signer/signing.h"
#include "signer/test_pki.h"
#include "signer/zip_writer.h"
#include "base/encoding.h"
#include "base/http.h"
#include "base/json.h"
#include "base/tasks.h"
#include "base/websocket.h"
#include "vmcontrol/channel_peer.h"
#include "vmcontrol/drives/drive.h"
#include "vmcontrol/fs/drive_fs_service.h"

namespace {

using namespace vmcontrol;
namespace sc = connection::secureconn;
namespace crypto = agentcore::util::crypto;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileMiB = 64;
constexpr int kFiles = 10000;

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Thrown to main, so that the sshd, the launcher and the files go on the way out.
struct Failure {
  std::string what;
};
[[noreturn]] void die(const std::string& what) { throw Failure{what}; }

// A folder of our own, removed with everything in it.
struct Scratch {
  std::string path;
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// The local VM of an application the launcher runs: the launcher object in
// this process, its handler served on a free loopback port, a bundle and a
// deployment signed by the development root installed and launched, and the
// VM made by POST /proxy/vm/setup; the socket is its /proxy/vm/ws.
class LauncherVM {
 public:
  static base::Result<std::unique_ptr<LauncherVM>> Start() {
    const auto* pki = signer::testing::testPKI();
    if (!pki) return base::fail("the build's development root has no key");
    auto vm = std::unique_ptr<LauncherVM>(new LauncherVM());
    char tmpl[] = "/tmp/local-vm-bench-cache-XXXXXX";
    if (!::mkdtemp(tmpl)) return base::fail("mkdtemp failed");
    vm->cache_ = tmpl;
    launcher::Options o;
    o.cache_directory = vm->cache_;
    TRY_ASSIGN(vm->z_, launcher::MorvaneZorurud::New(false, o));
    TRY_ASSIGN(vm->listener_, base::http::Listener::listen("127.0.0.1", 0));
    vm->z_->UsePort(vm->listener_->port());
    vm->handler_ = vm->z_->getHandler();
    vm->server_ = std::make_unique<base::http::Server>(vm->handler_);
    LauncherVM* self = vm.get();
    vm->serving_.spawn([self] { (void)self->server_->serve(*self->listener_); });

    auto [date, time] = signer::dosDateTime(1709816400);
    TRY_ASSIGN(std::string archive, signer::zipFiles({{.name = "index.html", .data = "<html>bench</html>",
                                                       .dos_date = date, .dos_time = time}}));
    TRY_ASSIGN(std::string bundle, signer::makeBundle(pki->root.key_pem, "bench", "1.0.0", archive));
    TRY_ASSIGN(std::string deployment,
               signer::makeDeploymentFile(pki->root.key_pem,
                                          R"({"applicationName":"bench","deploymentName":"bench",)"
                                          R"("logoAddress":"https://logo.invalid/l.png","baseURL":"https://127.0.0.1:9"})",
                                          ""));
    TRY(vm->call("POST", "/zorurud/apps", bundle, 201));
    TRY(vm->call("POST", "/zorurud/deployments", deployment, 201));
    TRY(vm->call("POST", "/zorurud/running",
                 R"({"application":"bench","deployment":"bench","version":{"maj":1,"min":0,"pat":0}})", 200));

    TRY_ASSIGN(vm->userKey_, crypto::GenerateRSAKey(2048));
    TRY_ASSIGN(auto userPub, vm->userKey_.Public());
    TRY_ASSIGN(base::Bytes userDER, crypto::KeyToDER(userPub));
    base::json::Value setup = {{"userID", "bench-owner"}, {"publicKeyDER", base::base64_encode(userDER)},
                               {"morvaneHost", "127.0.0.1:9"}};
    TRY_ASSIGN(std::string reply, vm->call("POST", "/proxy/vm/setup", setup.dump(), 200));
    auto doc = base::json::parse(reply);
    if (!doc || !doc->contains("publicKeyDER")) return base::fail("set-up answered " + reply);
    TRY_ASSIGN(base::Bytes serverDER, base::base64_decode((*doc)["publicKeyDER"].get<std::string>()));
    TRY_ASSIGN(vm->serverPub_, crypto::KeyFromDER(serverDER));
    return vm;
  }
  ~LauncherVM() {
    if (z_) (void)call("DELETE", "/zorurud/running", "", 200);
    if (server_) server_->close();
    if (listener_) listener_->close();
    serving_.join_all();
    if (z_) z_->Cache().close();
    z_.reset();
    std::error_code ec;
    if (!cache_.empty()) std::filesystem::remove_all(cache_, ec);
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(listener_->port()) + "/proxy/vm/ws"; }
  base::http::Headers DialHeaders() const {
    base::http::Headers h;
    h.set("Secret", z_->Secret());
    return h;
  }
  std::string UserID() const { return "bench-owner"; }
  const crypto::PrivateKey& UserKey() const { return userKey_; }
  const crypto::PublicKey& ServerKey() const { return serverPub_; }

 private:
  LauncherVM() = default;
  // The body of the answer to a call with the session key, or why it was not want.
  base::Result<std::string> call(const std::string& method, const std::string& target, std::string body, int want) {
    auto r = base::http::make_request(method, target, std::move(body));
    r.host = "127.0.0.1:" + std::to_string(z_->Port());
    r.headers.set("Host", r.host);
    r.headers.set("Secret", z_->Secret());
    auto resp = base::http::serve_in_process(handler_, r);
    if (resp.status != want)
      return base::fail(fmt::format("{} {}: {} {}", method, target, resp.status, resp.body));
    return resp.body;
  }

  std::string cache_;
  std::unique_ptr<launcher::MorvaneZorurud> z_;
  base::http::Handler handler_;
  crypto::PrivateKey userKey_;
  crypto::PublicKey serverPub_;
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

int run() {
  const char* roundsEnv = std::getenv("LOCAL_VM_BENCH_ROUNDS");
  const int rounds = roundsEnv ? std::max(1, std::atoi(roundsEnv)) : 3;

  fakes::SshdFixture sshd;
  std::string why = sshd.Start();
  std::string dir;
  Scratch scratch;  // our own folder when sshd cannot run
  if (why.empty()) {
    dir = sshd.Home();
  } else {
    char tmpl[] = "/tmp/local-vm-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp failed");
    dir = scratch.path = tmpl;
    std::cerr << "local_vm_bench: no sftp reference: " << why << "\n";
  }
  makeFiles(dir, why.empty() ? sshd.Uid() : 0);

  auto target = LauncherVM::Start();
  if (!target) die("local VM: " + target.error().text());
  base::http::DialOptions dial;
  dial.headers = (*target)->DialHeaders();
  dial.proxy_from_environment = false;
  auto ws = base::http::dial_websocket((*target)->URL(), dial);
  if (!ws) die("dial: " + ws.error().text());
  (*ws)->set_read_limit(1u << 30);  // as the page takes them: a whole 64 MiB read comes in one message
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
  return 0;
}

int main() {
  platform::system::tuneAllocator();  // as the launcher's process
  try {
    return run();
  } catch (const Failure& f) {
    std::cerr << "local_vm_bench: " << f.what << "\n";
    return 1;
  }
}
