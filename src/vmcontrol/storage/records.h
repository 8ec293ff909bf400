// The small service records the agent store keeps beside users, drives and
// access directories: the command log, completed events, cluster workers
// and their groups, VM-monitor pairings and the VPN configuration.
//
// Plain values. The VPN secrets and the server's private key live only in
// the main (in-memory) database and are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/json_record.h"

namespace vmcontrol::storage {

struct CommandLog {
  uint64_t ID = 0;                             // "ID"
  std::string Username;                        // "username"
  std::string CommandName;                     // "commandsName"
  std::chrono::system_clock::time_point Date;  // "date"
  int64_t ExitCode = 0;                        // "exitCode"
};

struct CompletedEvents {
  uint64_t ID = 0;        // "ID"
  std::string EventName;  // "eventName"
};

// One group a worker admits (table vevududevozed_worker_auth_records).
struct vevududevozedWorkerAuthRecord {
  std::string ID;     // "id"
  std::string Group;  // "groupID"
};

// A VM monitor paired with a worker (table vevududevozed_vm_monitor_to_workers).
struct vevududevozedVMMonitorToWorker {
  std::string MID;  // "MID"
  std::string WID;  // "WID"
};

}  // namespace vmcontrol::storage

namespace vmcontrol::storage::vevududevozed {

struct Worker {
  std::string ID;     // "id"
  std::string Name;   // "name"
  std::string Brick;  // "brick"
  std::string OS;     // "os"
};
ZR_JSON_FIELDS(Worker, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(Brick, "brick"), ZR_FIELD(OS, "os"))

}  // namespace vmcontrol::storage::vevududevozed

namespace vmcontrol::storage::vmo {

struct MonitorToVMRecord {
  std::string ID;    // "id"
  std::string VMID;  // "vmid"
};
ZR_JSON_FIELDS(MonitorToVMRecord, ZR_FIELD(ID, "id"), ZR_FIELD(VMID, "vmid"))

}  // namespace vmcontrol::storage::vmo

namespace vmcontrol::storage::vpn {

struct ServerConfig {
  std::string ServerName;  // "server_name"
  std::string IP;          // "ip"
  std::string ServerPort;  // "server_port"
  std::string Subnet;      // "subnet"
  std::string Secret;      // "secret"
  std::string CACert;      // "ca_cert"
  std::string SrvCert;     // "srv_cert"
  std::string SrvPrivKey;  // "srv_priv_key"
};

struct ClientConfig {
  std::string ZorurudionName;  // "connection_name"
  std::string ClientName;      // "client_name"
  std::string LocalPort;       // "local_port"
  std::string ServerIP;        // "server_ip"
  std::string ServerPort;      // "server_port"
  std::string RemoteSubnet;    // "remote_subnet"
  std::string Secret;          // "secret"
};

}  // namespace vmcontrol::storage::vpn
