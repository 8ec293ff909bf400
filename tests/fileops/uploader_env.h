// Remote-to-vault copies against the fake backend's vault: the request
// context comes from a recording connection whose session user holds the
// test key, and progress queues are drained as the fs service drains them.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "agentcore/connection/morvane_backend.h"
#include "fakes/accounts/recording_conn.h"
#include "fileops/remote_uploader.h"
#include "vmcontrol/drives/vault_env.h"

namespace fileops::testing {

// An entry name of the vault: the source name, "%" and 8 URL-safe characters.
inline const std::regex kTagged(R"(^(.*)%[A-Za-z0-9_-]{8}$)");

class UploaderEnv : public vmcontrol::testing::VaultEnv {
 protected:
  void SetUp() override {
    VaultEnv::SetUp();
    rec_ = std::make_shared<fakes::RecordingConn>();
    rec_->SetSession(session_);
    rec_->SetBackend(std::make_shared<agentcore::connection::MorvaneBackend>(client()));
  }

  struct Outcome {
    base::Result<TransferStats> result;
    std::vector<TransferStats> sent;  // what reached the progress queue, in order
  };
  // Runs Upload while another task drains its progress queue.
  Outcome upload(RemoteUploader& up, const std::string& path, const std::string& project = "") {
    base::Channel<TransferStats> progress(0);
    std::vector<TransferStats> sent;
    std::thread drain([&] {
      while (auto t = progress.recv()) sent.push_back(*t);
    });
    auto r = up.Upload(rec_->RequestContext(), path, project, rootDir_, "the-session", &progress);
    progress.close();
    drain.join();
    return {std::move(r), std::move(sent)};
  }

  // Entries of dirID whose untagged name is name, as {type, id}.
  std::vector<std::pair<std::string, std::string>> tagged(const std::string& dirID, const std::string& name) {
    std::vector<std::pair<std::string, std::string>> out;
    auto es = entries(dirID);
    for (auto& [entry, e] : es.items()) {
      std::smatch m;
      if (std::regex_match(entry, m, kTagged) && m[1] == name) out.emplace_back(e["type"], e["id"]);
    }
    return out;
  }
  // The ID of the one file entry of dirID named name + a tag; "" otherwise.
  std::string fileNamed(const std::string& dirID, const std::string& name) {
    auto found = tagged(dirID, name);
    return found.size() == 1 && found[0].first == "File" ? found[0].second : "";
  }
  // The directory entry named exactly name; "" otherwise.
  std::string dirNamed(const std::string& dirID, const std::string& name) {
    auto es = entries(dirID);
    return es.contains(name) && es[name]["type"] == "Directory" ? es[name]["id"].get<std::string>() : "";
  }

  std::shared_ptr<fakes::RecordingConn> rec_;
};

}  // namespace fileops::testing
