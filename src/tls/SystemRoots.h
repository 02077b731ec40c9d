// The system's trusted roots as one OpenSSL store, read once per process and
// shared by every context that trusts the system.
#pragma once

using X509_STORE = struct x509_store_st;

namespace tavrel::tls {

// Borrowed: the store lives as long as the process. Never null unless memory
// ran out; a system without roots gives an empty store (nothing verifies).
X509_STORE* SystemRootStore();

}  // namespace tavrel::tls
