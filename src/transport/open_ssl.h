#pragma once

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include <memory>

// OpenSSL's headers give the types; its code is loaded at run time, so that a process without TLS never pays.

// clang-format off
#define QZ_CRYPTO_FUNCTIONS(X) \
  X(BIO_ctrl_pending) X(BIO_free) X(BIO_new) X(BIO_new_file) X(BIO_read) X(BIO_s_mem) X(BIO_write) \
  X(ERR_clear_error) X(EVP_PKEY_free) X(OPENSSL_sk_pop_free) X(PKCS12_free) X(PKCS12_parse) X(X509_free) \
  X(X509_VERIFY_PARAM_set1_host) X(X509_VERIFY_PARAM_set1_ip_asc) X(d2i_PKCS12_bio)

#define QZ_SSL_FUNCTIONS(X) \
  X(OPENSSL_init_ssl) X(SSL_CTX_check_private_key) X(SSL_CTX_free) X(SSL_CTX_new) \
  X(SSL_CTX_set_default_passwd_cb) X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_num_tickets) \
  X(SSL_CTX_use_PrivateKey_file) X(SSL_CTX_use_cert_and_key) X(SSL_CTX_use_certificate_chain_file) \
  X(SSL_ctrl) X(SSL_do_handshake) X(SSL_free) X(SSL_get0_param) X(SSL_get_error) X(SSL_is_init_finished) \
  X(SSL_new) X(SSL_pending) X(SSL_read) X(SSL_set_accept_state) X(SSL_set_bio) X(SSL_set_connect_state) \
  X(SSL_set_verify) X(SSL_shutdown) X(SSL_write) X(TLS_method)
// clang-format on

namespace QZ {

/// The entry points that we use, under their own names.
struct OpenSsl {
  /// Loads the libraries on the first call, for good. Null when one of them or of their functions is missing.
  static const OpenSsl* Get();

#define QZ_DECLARE_FUNCTION(name) decltype(&::name) name = nullptr;
  QZ_CRYPTO_FUNCTIONS(QZ_DECLARE_FUNCTION)
  QZ_SSL_FUNCTIONS(QZ_DECLARE_FUNCTION)
#undef QZ_DECLARE_FUNCTION
};

using SslPointer = std::unique_ptr<SSL, decltype(&::SSL_free)>;

}  // namespace QZ
