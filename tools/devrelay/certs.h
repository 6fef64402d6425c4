// Throwaway test certificates for development and tests.
#pragma once

#include <string>

#include "net/error.h"

namespace devrelay {

// Writes into dir (created if missing):
//   ca.pem                      test CA certificate (clients trust it)
//   cert.pem, key.pem           server certificate for localhost, 127.0.0.1-127.0.0.8, ::1
//   other.pem, other-key.pem    certificate for wrong.example, same CA
//   selfsigned.pem, selfsigned-key.pem  unrelated self-signed certificate for localhost
//   cert-extra.pem              cert.pem followed by selfsigned.pem as an unlinked extra
// Keys are written with mode 0600.
net::Error makeTestCerts(const std::string& dir);

}  // namespace devrelay
