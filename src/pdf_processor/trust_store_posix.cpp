/*
 * Registers OpenSSL's default certificate file and folder as lookups on the caller's store.
 */
#include "pdf_processor/trust_store.h"

namespace pdf_processor {

bool add_system_roots(X509_STORE* store) {
    return X509_STORE_set_default_paths(store) == 1;
}

}  // namespace pdf_processor
