#include "transport/tls_library.h"

#include <mutex>
#include <utility>

#include "transport/open_ssl.h"
#include "transport/tls_session.h"

namespace QZ {
namespace {

template <class Object>
std::unique_ptr<Object, void (*)(Object*)> own(Object* object, void (*release)(Object*)) {
  return {object, release};
}

bool usePemFiles(const OpenSsl& api, SSL_CTX* context, const std::string& certificate,
                 const std::string& key) {
  // Without this, an encrypted key makes OpenSSL ask for its password on the terminal.
  api.SSL_CTX_set_default_passwd_cb(context, [](char*, int, int, void*) { return 0; });
  return api.SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) == 1 &&
         api.SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
         api.SSL_CTX_check_private_key(context) == 1;
}

bool useBundle(const OpenSsl& api, SSL_CTX* context, const std::string& path) {
  const std::unique_ptr<BIO, decltype(api.BIO_free)> file(api.BIO_new_file(path.c_str(), "rb"), api.BIO_free);
  const auto bundle = own(file ? api.d2i_PKCS12_bio(file.get(), nullptr) : nullptr, api.PKCS12_free);

  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const bool installed = bundle && api.PKCS12_parse(bundle.get(), "", &key, &certificate, &chain) == 1 &&
                         key != nullptr && certificate != nullptr &&
                         api.SSL_CTX_use_cert_and_key(context, certificate, key, chain, 1) == 1;
  api.EVP_PKEY_free(key);
  api.X509_free(certificate);
  api.OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(chain),
                          reinterpret_cast<OPENSSL_sk_freefunc>(api.X509_free));
  return installed;
}

/// Makes the handshake fail unless the server proves to be `host`.
bool requireServer(const OpenSsl& api, SSL* ssl, const std::string& host) {
  if (host.empty()) return false;  // OpenSSL would take it as "any name".
  api.SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* check = api.SSL_get0_param(ssl);
  if (api.X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) == 1)
    return true;  // An address is no server name.
  return api.X509_VERIFY_PARAM_set1_host(check, host.data(), host.size()) == 1 &&
         api.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                      const_cast<char*>(host.c_str())) == 1;
}

class SharedContext {
 public:
  static SharedContext& Get() {
    static auto* const instance = new SharedContext();
    return *instance;
  }

  bool IsAvailable() {
    const std::lock_guard lock(mutex_);
    return context_ != nullptr;
  }

  bool InitServer(const std::string& certificate, const std::string& key) {
    const std::lock_guard lock(mutex_);
    if (context_ == nullptr || std::exchange(serverSetUp_, true)) return context_ != nullptr;
    if (key.empty() ? useBundle(*api_, context_, certificate)
                    : usePemFiles(*api_, context_, certificate, key)) {
      return true;
    }
    api_->ERR_clear_error();
    api_->SSL_CTX_free(std::exchange(context_, nullptr));
    return false;
  }

  SslPointer NewSession() {
    const std::lock_guard lock(mutex_);
    if (context_ == nullptr) return {nullptr, nullptr};
    return {api_->SSL_new(context_), api_->SSL_free};
  }

 private:
  SharedContext() {
    // No clean-up at exit, when our threads may still be using the library.
    if (api_ == nullptr || api_->OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) return;
    context_ = api_->SSL_CTX_new(api_->TLS_method());
    if (context_ == nullptr) return;
    api_->SSL_CTX_set_default_verify_paths(context_);
    // Connections are long-lived, and tickets that a client never reads would turn its close into a reset.
    api_->SSL_CTX_set_num_tickets(context_, 0);
  }

  const OpenSsl* const api_ = OpenSsl::Get();
  std::mutex mutex_;
  SSL_CTX* context_ = nullptr;
  bool serverSetUp_ = false;
};

}  // namespace

bool TlsLibrary::IsAvailable() { return SharedContext::Get().IsAvailable(); }

bool TlsLibrary::InitServer(const std::string& certificatePath, const std::string& privateKeyPath) {
  return SharedContext::Get().InitServer(certificatePath, privateKeyPath);
}

std::unique_ptr<ByteStream> TlsLibrary::Accept(std::unique_ptr<ByteStream> lower) {
  SslPointer ssl = SharedContext::Get().NewSession();
  if (!ssl) return nullptr;
  OpenSsl::Get()->SSL_set_accept_state(ssl.get());
  return TlsSession::Start(std::move(ssl), std::move(lower));
}

std::unique_ptr<ByteStream> TlsLibrary::Connect(std::unique_ptr<ByteStream> lower, const std::string& host) {
  SslPointer ssl = SharedContext::Get().NewSession();
  if (!ssl || !requireServer(*OpenSsl::Get(), ssl.get(), host)) return nullptr;
  OpenSsl::Get()->SSL_set_connect_state(ssl.get());
  return TlsSession::Start(std::move(ssl), std::move(lower));
}

}  // namespace QZ
