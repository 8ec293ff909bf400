// Identities: what one end of a tunnel presents and trusts (an RSA key with
// its self-signed certificate and a list of trusted peer certificates),
// and the provider that makes them.
//
// Threading: an identity's lock guards its trusted list and log settings;
// Dial takes it only to snapshot them, so one identity may dial several
// peers at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "ravelline/client.h"
#include "ravelline/conn.h"
#include "ravelline/protocol.h"

namespace ravelline {

struct CertificateOpts {
  std::chrono::seconds Duration{0};  // 0: 365 days
  std::string Country;               // "US"
  std::string Organization;          // "unspecified"
  std::string OrganizationalUnit;
  std::string Locality;
  std::string Province;
  std::string CommonName;            // 32 random hexadecimal characters
  int KeySize = 0;                   // 2048
  int Exponent = 0;                  // 65537, whatever is given
};

class Identity {
 public:
  virtual ~Identity() = default;
  // PEM text of the identity's own certificate.
  virtual const std::string& Certificate() const = 0;
  virtual std::unique_ptr<Identity> Clone() = 0;
  virtual base::Result<std::unique_ptr<Client>> Dial(const std::string& address, const ClientConfig& config) = 0;
  // The TLS server side over an accepted TCP connection. fd stays the
  // caller's (the connection uses a duplicate of it), also on failure.
  virtual base::Result<std::unique_ptr<Conn>> Server(int fd) = 0;
  virtual void SetClientLogLevel(LogLevel level) = 0;
  virtual void SetClientLogger(LogDestination dest) = 0;
  virtual base::Status TrustCertificate(std::string_view pem) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Fills the defaults into opts when given.
  virtual base::Result<std::unique_ptr<Identity>> GenRSAIdentity(CertificateOpts* opts = nullptr) = 0;
  virtual base::Result<std::unique_ptr<Identity>> LoadIdentity(const std::string& key_file,
                                                               const std::string& cert_file) = 0;
};

// The built-in provider (it holds no data).
Provider& DefaultProvider();

}  // namespace ravelline
