// The service's certificate files read and checked before a TLS client is
// built from them, and OpenSSL's error queue as text. Shared by the clients
// of the search store, the broker and the configuration store.
//
// Thread-safe; nothing is logged (callers log with their own labels).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace tls {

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
// "tls: private key does not match public key". A key protected by a
// passphrase is refused at once with PassphraseKeyError: the service has no
// passphrase to give, and nothing may ask for one on a terminal.
std::expected<KeyPairPEM, errors::Err> LoadKeyPair(const std::string& certFile,
                                                   const std::string& keyFile);

// "tls: private key <keyFile> is protected by a passphrase; the service needs
// an unencrypted key".
errors::Err PassphraseKeyError(const std::string& keyFile);

// An OpenSSL password callback (pem_password_cb) that never asks anyone: it
// gives no passphrase and, when asked is not null, sets *static_cast<bool*>(asked).
// Install it wherever OpenSSL loads a key, or OpenSSL's default prompts on
// the terminal.
int NoPassphrase(char* buf, int size, int rwflag, void* asked);

// A warning text when the key file can be read by its group or by others
// ("key file <path> is readable by group or others (mode 0644); it should be
// readable by the service's user only"); nothing when it is private or cannot
// be looked at.
std::optional<std::string> KeyFileExposure(const std::string& keyFile);
// The same for any file that holds a secret, named `what` in the text
// ("digest file").
std::optional<std::string> SecretFileExposure(std::string_view what, const std::string& file);

// The OpenSSL error queue of this thread as text, entries separated by "; ",
// and clears it; "" when it is empty.
std::string DrainSslErrors();

}  // namespace tls
