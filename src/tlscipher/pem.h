// The service's certificate files read and checked before a TLS client is
// built from them, and OpenSSL's error queue as text. Shared by the clients
// of the search store, the broker and the configuration store.
//
// Thread-safe; nothing is logged (callers log with their own labels).
#pragma once

#include <expected>
#include <string>

#include "errors/errors.h"

namespace tlscipher {

// The whole content of a file. Fails with "open <path>: <reason>" (the
// system's text with its first letter in lower case, e.g. "no such file or
// directory") or "read <path>: input/output error".
std::expected<std::string, errors::Err> ReadFile(const std::string& path);

// A certificate and its private key, as PEM texts.
struct KeyPairPEM {
  std::string certPEM;
  std::string keyPEM;
};

// Reads the certificate and key files and checks that they load as a pair,
// so that a broken pair is reported here rather than as a failed handshake.
// Fails with a file error as from ReadFile, "tls: failed to find any PEM data
// in certificate input", "tls: failed to find any PEM data in key input" or
// "tls: private key does not match public key". An encrypted key fails: no
// passphrase is asked for.
std::expected<KeyPairPEM, errors::Err> LoadKeyPair(const std::string& certFile,
                                                   const std::string& keyFile);

// The OpenSSL error queue of this thread as text, entries separated by "; ",
// and clears it; "" when it is empty.
std::string DrainSslErrors();

}  // namespace tlscipher
