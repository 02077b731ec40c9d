#include "tls/SystemRoots.h"

// wincrypt.h first: OpenSSL's headers undo the names of its that clash
// (X509_NAME and others) and must come after it.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// windows.h before wincrypt.h, which needs its types.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#endif

#include <openssl/x509.h>

namespace tavrel::tls {
namespace {

#ifdef _WIN32
// Windows keeps its roots in the ROOT store of CryptoAPI, not in files:
// each one is copied into OpenSSL's store.
void AddSystemRoots(X509_STORE* store) {
    HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    if (!system) return;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(system, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (!x509) continue;
        X509_STORE_add_cert(store, x509);  // a duplicate is refused, harmlessly
        X509_free(x509);
    }
    CertCloseStore(system, 0);
}
#else
// OpenSSL's default file and folder (SSL_CERT_FILE and SSL_CERT_DIR override
// them), where Debian keeps the system's roots.
void AddSystemRoots(X509_STORE* store) { X509_STORE_set_default_paths(store); }
#endif

}  // namespace

X509_STORE* SystemRootStore() {
    // Kept to the end of the process and never freed: OpenSSL's own clean-up
    // at exit may run before any destructor of ours would.
    static X509_STORE* const store = [] {
        X509_STORE* made = X509_STORE_new();
        if (made) AddSystemRoots(made);
        return made;
    }();
    return store;
}

}  // namespace tavrel::tls
