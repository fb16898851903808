// The certificates the system trusts, for checking a timestamp authority's chain: OpenSSL's
// default locations on Linux (Debian's ca-certificates), the Windows "ROOT" store on Windows,
// where OpenSSL's own default folder holds nothing. One implementation per platform.
#pragma once

#include <openssl/x509_vfy.h>

namespace pdf_processor {

// Adds the system's trusted roots to store; false when none could be read.
bool add_system_roots(X509_STORE* store);

}  // namespace pdf_processor
