/*
 * Copies the certificates of the Windows ROOT store into the caller's OpenSSL store, one DER
 * decoding at a time, passing over those OpenSSL cannot parse.
 */
#include "pdf_processor/trust_store.h"

#include <windows.h>

#include <wincrypt.h>

#include <openssl/x509.h>

namespace pdf_processor {

bool add_system_roots(X509_STORE* store) {
    HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    if (roots == nullptr)
        return false;
    int added = 0;
    // Each call frees the context handed back to it, so the loop body must not free it.
    for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(roots, nullptr); context != nullptr;
         context = CertEnumCertificatesInStore(roots, context)) {
        const unsigned char* der = context->pbCertEncoded;
        X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(context->cbCertEncoded));
        if (certificate == nullptr)
            continue;
        // A root already there (listed twice by Windows) is no failure.
        if (X509_STORE_add_cert(store, certificate) == 1)
            ++added;
        // The store holds its own reference, so ours is released whether or not the add succeeded.
        X509_free(certificate);
    }
    CertCloseStore(roots, 0);
    return added > 0;
}

}  // namespace pdf_processor
