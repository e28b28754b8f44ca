/*
 * Makes a throwaway certificate authority and server certificates by running openssl as a child
 * process. The root's key and certificate lie in the authority's folder, where Issue finds them to
 * sign each server's certificate. One authority and one localhost certificate are shared by the
 * whole process and made on first use.
 */
#include "support/certificates.h"

#include <stdexcept>

#include "support/child_process.h"
#include "support/environment.h"

namespace QZ::Testing {
namespace {

void runOrThrow(const Arguments& command) {
  const Outcome outcome = run(command);
  // A command that outlasts the patience of `run` reports -1, so it throws as well.
  if (outcome.exitCode != 0) throw std::runtime_error("openssl failed: " + outcome.output);
}

// Signs the new certificate with its own key, which is what the root needs, unless `details` names
// a -CA and a -CAkey.
void makeCertificate(const std::string& certificate, const std::string& key, const Arguments& details) {
  Arguments command{
      "openssl", "req",   "-x509", "-newkey", "ec",        "-pkeyopt", "ec_paramgen_curve:P-256",
      "-noenc",  "-days", "2",     "-out",    certificate, "-keyout",  key};
  command.insert(command.end(), details.begin(), details.end());
  runOrThrow(command);
}

}  // namespace

CertificateAuthority::CertificateAuthority() {
  makeCertificate(RootFile(), folder_.Path("root.key"), {"-subj", "/CN=QZ test authority"});
}

ServerCertificate CertificateAuthority::Issue(const std::string& alternativeNames) {
  // The counter keeps the files of several servers apart: server1.pem, server2.pem.
  const std::string stem = folder_.Path("server" + std::to_string(++issued_));
  ServerCertificate files{stem + ".pem", stem + ".key", stem + ".p12"};
  makeCertificate(files.certificate, files.privateKey,
                  {"-subj", "/CN=QZ test server", "-CA", RootFile(), "-CAkey", folder_.Path("root.key"),
                   "-addext", "basicConstraints=CA:FALSE", "-addext", "subjectAltName=" + alternativeNames});
  runOrThrow({"openssl", "pkcs12", "-export", "-in", files.certificate, "-inkey", files.privateKey, "-out",
              files.bundle, "-passout", "pass:"});
  return files;
}

CertificateAuthority& trustedAuthority() {
  static CertificateAuthority authority;
  // Declared after `authority`, so it is destroyed first: the variable is restored before the file
  // that it names is deleted.
  static const ScopedEnv trust("SSL_CERT_FILE", authority.RootFile());
  return authority;
}

const ServerCertificate& localhostCertificate() {
  static const ServerCertificate files = trustedAuthority().Issue();
  return files;
}

}  // namespace QZ::Testing
