// The card signer plugged into an OpenSSL TLS client.
//
// OpenSSL asks an RSA key's method for the signature of the handshake; the
// key made here has a method whose sign hook receives the hash's NID and the
// raw digest and hands them to CardSigner::Sign, and whose other private
// operations refuse. Its public half (modulus and exponent) is the
// certificate's, so OpenSSL accepts it as the certificate's key.
//
// The client must offer only "RSA+SHA256" for its CertificateVerify (RSA
// PKCS#1 v1.5 with SHA-256; otherwise OpenSSL picks RSA-PSS, which the card
// cannot do), and must speak TLS 1.2: TLS 1.3 allows only RSA-PSS there.
// UseCardSigner sets the certificate, the key and the signature algorithms;
// the protocol versions are the caller's to set.
//
// A refused or failed card signature fails the handshake. Its error text
// (which begins with the PKI error kind, e.g. "PKI_PIN_REQUIRED: ...") is
// put on the OpenSSL error queue of the handshaking thread, as the first
// error of that handshake: the kind as the reason string, the whole text as
// the error's data.
//
// The key keeps its signer alive; both may be used from several threads.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <memory>

#include "internal/base/errors.h"
#include "internal/pki/signer.h"

namespace mizo::pki {

// An RSA private-key handle whose signatures are made by signer.
base::Result<std::shared_ptr<EVP_PKEY>> NewTLSKey(std::shared_ptr<CardSigner> signer);

// Sets the signer's certificate and key as ctx's client certificate and
// restricts the client's signature algorithms to "RSA+SHA256".
base::Result<void> UseCardSigner(SSL_CTX* ctx, std::shared_ptr<CardSigner> signer);

// The card signer's failure, rebuilt from the first error on this thread's
// OpenSSL error queue (left there); null when that error is another or the
// queue is empty.
base::Error CardSignError();

}  // namespace mizo::pki
