// Copies between a loopback sshd and the native vault sink over HTTPS (4 MiB
// chunks, window 4), beside OpenSSH's sftp moving the same tree, one cipher
// pinned on both sides. Trees live on tmpfs (/dev/shm) and are read once
// before timing. Up: the tree through the remote drive's uploader in one
// request, beside `sftp -b` `get -r`. Back: each vault file through the
// read-write SFTP drive's downloader onto the server, beside `sftp put -r`.
// Two trees: 4 x 256 MiB,
// and 4096 x 32 KiB in 64 folders; the median of 3 runs; rclone copy as a
// third column when it is installed.
//
// XFER_BENCH_LARGE_MIB and XFER_BENCH_SMALL_FILES shrink the trees. Needs
// root, like the sshd fixture; every file it makes is removed at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "agentcore/connection/morvane_backend.h"
#include "bench_rows.h"
#include "fakes/accounts/recording_conn.h"
#include "fakes/common/child_process.h"
#include "fakes/sshd/sshd_fixture.h"
#include "fileops/remote_download.h"
#include "fileops/remote_uploader.h"
#include "morvane/client.h"
#include "morvane/crypto.h"
#include "platform/system/allocator.h"
#include "users/sftp_clients.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kCipher = "aes128-gcm@openssh.com";
constexpr int kRuns = 3;

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

size_t envSize(const char* name, size_t dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoul(v, nullptr, 10) : dflt;
}

struct Tree {
  std::string name;
  std::vector<std::string> files;  // relative paths, "/"-separated
  uint64_t bytes = 0;
};

// Writes the tree under root, owned by uid.
Tree makeTree(const std::string& root, const std::string& name, size_t folders, size_t perFolder, size_t size,
              uid_t uid) {
  Tree t{name, {}, 0};
  std::mt19937_64 g(11);
  std::string body(size, '\0');
  for (size_t d = 0; d < std::max<size_t>(folders, 1); ++d) {
    std::string folder = folders ? "d" + std::to_string(d) : "";
    fs::create_directories(root + "/" + folder);
    ::chown((root + "/" + folder).c_str(), uid, uid);
    for (size_t f = 0; f < perFolder; ++f) {
      for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t v = g();
        std::memcpy(body.data() + i, &v, 8);
      }
      std::string rel = (folder.empty() ? "" : folder + "/") + "f" + std::to_string(f) + ".bin";
      std::ofstream(root + "/" + rel, std::ios::binary).write(body.data(), static_cast<std::streamsize>(size));
      ::chown((root + "/" + rel).c_str(), uid, uid);
      t.files.push_back(rel);
      t.bytes += size;
    }
  }
  return t;
}

// Reads every file once so the runs start warm.
void warm(const std::string& root) {
  std::vector<char> buf(1 << 20);
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
      }
    }
}

// The vault sink, ended by closing its standard input.
struct Sink {
  fakes::ChildStreams child;
  int https = 0;
  bool start(const std::string& program, const std::string& cert, const std::string& key) {
    auto started = fakes::StartChild({{program, "--cert", cert, "--key", key}}, "fake-vault-sink");
    if (!started) return false;
    child = *started;
    auto line = fakes::ReadStartUpLine(child.output, std::chrono::seconds(10), "fake-vault-sink");
    auto at = line ? line->find("\"https\": ") : std::string::npos;
    if (at == std::string::npos) return false;
    https = std::atoi(line->c_str() + at + 9);
    return https > 0;
  }
  ~Sink() {
    if (child.pid > 0) fakes::FinishChild(child.pid, child.input, std::chrono::seconds(5));
  }
};

class Bench {
 public:
  int run();

 private:
  // Seconds of OpenSSH's sftp running the batch, its log-in taken out.
  double openssh(const std::string& batch);
  bool rcloneInstalled() const { return std::system("command -v rclone >/dev/null 2>&1") == 0; }
  double rclone(const std::string& from, const std::string& to);
  double oursBack(const Tree& t, const std::vector<std::string>& ids);
  double oursUp(const Tree& t);
  bool dropVault();
  void row(const std::string& work, const Tree& t, double ours, double ref, const std::string& refName, double third,
           bool goal);

  fakes::SshdFixture sshd_{fakes::SshdFixture::Options{.extraConfig = {std::string("Ciphers ") + kCipher}}};
  std::string work_;
  std::string sftpArgs_;
  double login_ = 0;
  std::shared_ptr<users::OAuthClient> account_;
  std::shared_ptr<morvane::Client> vault_;
  std::shared_ptr<fakes::RecordingConn> conn_;
  std::string key_;
  int sinkPort_ = 0;
  std::string sinkCert_;
};

double Bench::openssh(const std::string& batch) {
  std::ofstream(work_ + "/batch") << batch << "\n";
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(("sftp " + sftpArgs_ + " -b " + work_ + "/batch " + sshd_.User() + "@127.0.0.1 >/dev/null")
                           .c_str());
  return rc == 0 ? since(t0) - login_ : -1;
}

double Bench::rclone(const std::string& from, const std::string& to) {
  auto t0 = std::chrono::steady_clock::now();
  std::string remote = ":sftp,host=127.0.0.1,port=" + std::to_string(sshd_.Port()) + ",user=" + sshd_.User() +
                       ",key_file=" + sshd_.Dir() + "/user_key,ciphers=" + kCipher + ":";
  std::string src = from.starts_with("remote:") ? remote + from.substr(7) : from;
  std::string dst = to.starts_with("remote:") ? remote + to.substr(7) : to;
  int rc = std::system(("rclone copy --transfers 4 '" + src + "' '" + dst + "' >/dev/null 2>&1").c_str());
  return rc == 0 ? since(t0) : -1;
}

// The whole tree in one request, as the page asks for a folder.
double Bench::oursUp(const Tree& t) {
  auto up = fileops::RemoteUploaderFactory()(account_);
  base::Channel<fileops::TransferStats> progress(0);
  std::thread drain([&] {
    while (progress.recv()) {
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = up->Upload(conn_->RequestContext(), "SFTP\\local", "", "bench-root", "bench", &progress);
  double took = since(t0);
  progress.close();
  drain.join();
  if (!r) {
    std::cerr << "upload: " << r.error().text() << "\n";
    return -1;
  }
  if (r->TransferredBytes != static_cast<int64_t>(t.bytes) ||
      r->TransferredFiles != static_cast<int64_t>(t.files.size())) {
    std::cerr << "upload moved " << r->TransferredBytes << " bytes in " << r->TransferredFiles << " files\n";
    return -1;
  }
  return took;
}

// The sink forgets every file, so runs do not pile up in memory.
bool Bench::dropVault() {
  return std::system(("curl -sS --fail -X DELETE --cacert " + sinkCert_ + " https://127.0.0.1:" +
                      std::to_string(sinkPort_) + "/files -o /dev/null")
                         .c_str()) == 0;
}

// Every file of the tree, one request each, as the page asks for them.
double Bench::oursBack(const Tree& t, const std::vector<std::string>& ids) {
  auto down = fileops::NewRemoteDownloader(account_);
  auto ctx = conn_->RequestContext();
  base::Bytes key(key_.begin(), key_.end());
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < t.files.size(); ++i) {
    const std::string& rel = t.files[i];
    auto slash = rel.rfind('/');
    std::string folder = "SFTP\\back" + (slash == std::string::npos ? "" : "\\" + rel.substr(0, slash));
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    auto r = down->DownloadFile(ctx, folder, name, ids[i], "bench", key, false);
    if (!r) {
      std::cerr << rel << ": " << r.error().text() << "\n";
      return -1;
    }
  }
  return since(t0);
}

void Bench::row(const std::string& work, const Tree& t, double ours, double ref, const std::string& refName,
                double third, bool goal) {
  double mib = static_cast<double>(t.bytes) / (1 << 20);
  std::string reference = refName + bench::format(" %.1f MiB/s", mib / ref);
  if (third > 0) reference += bench::format(", rclone copy %.1f MiB/s", mib / third);
  double ratio = ref / ours;
  bench::print_row(work + " " + t.name, bench::format("%.1f MiB/s", mib / ours), reference,
                   bench::format("%.2fx", ratio), goal ? ">= 0.8x sftp" : "report", !goal || ratio >= 0.8);
}

int Bench::run() {
  if (std::string(SINK_PROGRAM).empty()) {
    std::cerr << "remote_transfer_bench skipped: built without the tests' vault sink\n";
    return 0;
  }
  if (auto why = sshd_.Start(); !why.empty()) {
    std::cerr << "remote_transfer_bench skipped: " << why << "\n";
    return 0;
  }
  const std::string dir = sshd_.Dir();
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/user_key && cp " + dir + "/user_key.pub " + dir +
                   "/authorized_keys && chmod 644 " + dir + "/authorized_keys")
                      .c_str()) != 0 ||
      std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
                   " -addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/sink.key -out " + dir +
                   "/sink.crt 2>/dev/null")
                      .c_str()) != 0) {
    std::cerr << "key generation failed\n";
    return 1;
  }
  char tmpl[] = "/dev/shm/zr-xfer-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  work_ = tmpl;
  ::chown(work_.c_str(), sshd_.Uid(), sshd_.Uid());
  ::chmod(work_.c_str(), 0777);
  struct Cleanup {
    std::string path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{work_};
  sftpArgs_ = "-q -B 32768 -R 64 -i " + dir + "/user_key -c " + kCipher +
              " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -P " +
              std::to_string(sshd_.Port());
  login_ = 0;
  login_ = openssh("pwd");
  if (login_ < 0) {
    std::cerr << "OpenSSH sftp cannot log in\n" << sshd_.Log().substr(0, 2000);
    return 1;
  }

  Sink sink;
  if (!sink.start(SINK_PROGRAM, dir + "/sink.crt", dir + "/sink.key")) {
    std::cerr << "fake-vault-sink did not start\n";
    return 1;
  }
  morvane::ClientOptions vo;
  vo.BaseURL = "https://127.0.0.1:" + std::to_string(sink.https);
  std::ifstream crt(dir + "/sink.crt");
  vo.CACertsPEM.assign(std::istreambuf_iterator<char>(crt), {});
  vo.ChunkWindow = 4;
  auto vault = morvane::NewClient(vo);
  if (!vault) {
    std::cerr << "vault client: " << vault.error().text() << "\n";
    return 1;
  }
  vault_ = *vault;
  sinkPort_ = sink.https;
  sinkCert_ = dir + "/sink.crt";
  auto userKey = morvane::RSAPrivateKey::Generate(2048);
  if (!userKey) return 1;
  auto session = std::make_shared<agentcore::users::Session>();
  session->User = std::make_shared<agentcore::users::UserInfo>();
  session->User->PublicKeyDER = (*userKey)->PublicKeyDER();
  conn_ = std::make_shared<fakes::RecordingConn>();
  conn_->SetSession(session);
  conn_->SetBackend(std::make_shared<agentcore::connection::MorvaneBackend>(vault_));

  ssh::DialOptions d;
  d.host = "127.0.0.1";
  d.port = sshd_.Port();
  d.user = sshd_.User();
  d.password = sshd_.Password();
  d.knownHostsPath = dir + "/known_hosts";
  d.ciphers = kCipher;
  auto ssh = ssh::Session::Dial(d);
  if (!ssh) {
    std::cerr << "dial: " << ssh.error().text() << "\n";
    return 1;
  }
  auto account = users::NewSFTPRWClient(std::move(*ssh), work_);
  if (!account) {
    std::cerr << "sftp: " << account.error().text() << "\n";
    return 1;
  }
  account_ = *account;
  key_.assign(32, '\x5a');
  const bool third = rcloneInstalled();

  const size_t largeMiB = envSize("XFER_BENCH_LARGE_MIB", 256), smallFiles = envSize("XFER_BENCH_SMALL_FILES", 4096);
  struct Shape {
    std::string name;
    size_t folders, perFolder, size;
    bool goal;
  } shapes[] = {
      {"4 x " + std::to_string(largeMiB) + " MiB", 0, 4, largeMiB << 20, true},
      {std::to_string(smallFiles) + " x 32 KiB in 64 folders", 64, std::max<size_t>(smallFiles / 64, 1), 32 << 10,
       true},
  };
  for (const auto& shape : shapes) {
    Tree t = makeTree(work_ + "/local", shape.name, shape.folders, shape.perFolder, shape.size, sshd_.Uid());
    warm(work_ + "/local");
    std::vector<double> upOurs, upRef, upRc;
    for (int run = 0; run < kRuns; ++run) {
      upOurs.push_back(oursUp(t));
      if (!dropVault()) return 1;
      upRef.push_back(openssh("get -r " + work_ + "/local " + work_ + "/getref"));
      fs::remove_all(work_ + "/getref");
      if (third) {
        upRc.push_back(rclone("remote:" + work_ + "/local", work_ + "/getrc"));
        fs::remove_all(work_ + "/getrc");
      }
      if (upOurs.back() <= 0 || upRef.back() <= 0) {
        std::cerr << "an upload run failed\n" << sshd_.Log().substr(0, 2000);
        return 1;
      }
    }
    row("sftp -> vault (tree)", t, median(upOurs), median(upRef), "sftp get -r", third ? median(upRc) : 0, shape.goal);

    std::vector<std::string> ids;
    for (const auto& rel : t.files) {
      morvane::types::NewFileSpec spec;
      spec.Name = rel;
      spec.Size = static_cast<int64_t>(shape.size);
      auto info = vault_->CreateFile(spec);
      morvane::UploadFileOpts up;
      up.FilePath = work_ + "/local/" + rel;
      up.Key = base::Bytes(key_.begin(), key_.end());
      if (info) {
        up.FileInfo = *info;
        up.FileID = info->ID;
      }
      auto sent = info ? vault_->UploadFile(up) : base::Result<int64_t>(base::fail(info.error()));
      if (!sent) {
        std::cerr << "vault upload: " << sent.error().text() << "\n";
        return 1;
      }
      ids.push_back(info->ID);
    }

    std::vector<double> ours, ref, rc;
    for (int run = 0; run < kRuns; ++run) {
      for (auto p : {"/back", "/backref", "/backrc"}) fs::remove_all(work_ + p);
      fs::create_directory(work_ + "/back");
      for (const auto& rel : t.files)
        if (auto slash = rel.rfind('/'); slash != std::string::npos) fs::create_directories(work_ + "/back/" + rel.substr(0, slash));
      for (const auto& e : fs::recursive_directory_iterator(work_ + "/back")) ::chown(e.path().c_str(), sshd_.Uid(), sshd_.Uid());
      ::chown((work_ + "/back").c_str(), sshd_.Uid(), sshd_.Uid());
      ours.push_back(oursBack(t, ids));
      if (run == 0) {
        for (const auto& rel : t.files)
          if (std::system(("cmp -s " + work_ + "/local/" + rel + " " + work_ + "/back/" + rel).c_str()) != 0) {
            std::cerr << "remote_transfer_bench: " << rel << " differs after the copy back\n";
            return 1;
          }
      }
      ref.push_back(openssh("put -r " + work_ + "/local " + work_ + "/backref"));
      if (third) rc.push_back(rclone(work_ + "/local", "remote:" + work_ + "/backrc"));
      if (ours.back() <= 0 || ref.back() <= 0) {
        std::cerr << "a run failed\n" << sshd_.Log().substr(0, 2000);
        return 1;
      }
    }
    for (auto p : {"/back", "/backref", "/backrc", "/local"}) fs::remove_all(work_ + p);
    if (!dropVault()) return 1;
    row("vault -> sftp (each file)", t, median(ours), median(ref), "sftp put -r", third ? median(rc) : 0,
        shape.goal);
  }
  std::cerr << "(loopback sshd, cipher " << kCipher << "; vault sink over HTTPS, 4 MiB chunks, window 4; median of "
            << kRuns << (third ? "" : "; rclone not installed") << ")\n";
  return 0;
}

}  // namespace

int main() {
  platform::system::tuneAllocator();  // as the agent's process
  return Bench().run();
}
