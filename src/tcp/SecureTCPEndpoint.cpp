/*
 * Adds TLS to TCPEndpoint as a host subclass. The constructor hangs a TlsLink on the base
 * endpoint's data, and the engine calls PrepareConnection through it before each connection to get
 * a context built from the script's settings. Contexts are held at two levels: each endpoint keeps
 * one per role until a setting changes, and a cache shared by the endpoints finds contexts again
 * by a digest of the settings. What the handshake agreed on is read back from the link.
 */
#include "tcp/SecureTCPEndpoint.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/AddressText.h"
#include "core/EntryPoint.h"
#include "core/HostServices.h"
#include "core/PluginEntry.h"
#include "tcp/TCPEndpoint.h"
#include "tcp/TlsLink.h"
#include "tls/TlsSession.h"

using tavrel::tls::Context;
using tavrel::tls::ContextSettings;
using tavrel::tls::Role;
using tavrel::tls::SecretText;

namespace {

struct SecureEndpointData {
    REALstring serverName = nullptr;
    REALstring trustedCertificates = nullptr;
    REALstring certificate = nullptr;
    bool verifyPeer = true;
    SecretText privateKey;
    // The contexts the settings made, one per role, until a setting changes.
    std::shared_ptr<const Context> contexts[2];
};

// The object carries a second data block, the base class's, which is reached through EndpointData.
SecureEndpointData* SecureData(REALobject object) {
    return InstanceData<SecureEndpointData>(object, gSecureTCPEndpointClass);
}

// Copies by length and not up to a NUL, so the text keeps any NUL inside it. A null or empty host
// string gives an empty text.
std::string Text(REALstring string) {
    const char* bytes = reinterpret_cast<const char*>(HostStringBytes(string));
    uint32_t length = HostStringLength(string);
    return bytes && length ? std::string(bytes, length) : std::string();
}

// Endpoints with the same settings share one context (a listener's accepted
// endpoints, above all): making one costs more than a handshake. The few
// made last are kept for the next endpoint; keyed by a digest of the
// settings, so no copy of a key is kept for the look-up.
class ContextCache {
public:
    // Returns the context for these settings, making it when none is kept. A hit moves to the
    // back, which leaves the entry unused for longest at the front. The lock is held while a
    // context is made too, so two threads with the same new settings make one context and not two.
    std::shared_ptr<const Context> Find(const ContextSettings& settings, int32_t* error) {
        std::string key = Digest(settings);
        std::lock_guard<std::mutex> lock(mutex_);
        // An empty key means the digest failed: the look-up is skipped, and the context made below
        // is returned without being kept.
        for (size_t i = 0; i < entries_.size() && !key.empty(); ++i) {
            if (entries_[i].key != key) continue;
            Entry found = std::move(entries_[i]);
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            entries_.push_back(std::move(found));  // the newest last
            return entries_.back().context;
        }
        std::shared_ptr<const Context> made = Context::Make(settings, error);
        // A failure is not kept either, so the next call with these settings tries again.
        if (!made || key.empty()) return made;
        // With eight entries kept, a ninth set of settings drops the front one. Endpoints still
        // using that context hold it through their own shared_ptr.
        if (entries_.size() == kKept) entries_.erase(entries_.begin());
        entries_.push_back({key, made});
        return made;
    }

private:
    static constexpr size_t kKept = 8;

    struct Entry {
        std::string key;
        std::shared_ptr<const Context> context;
    };

    static std::string Digest(const ContextSettings& settings) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        if (!md) return {};
        // The flags are part of the key, so a client and a server with the same certificates and
        // key do not share a context.
        unsigned char flags[3] = {static_cast<unsigned char>(settings.role == Role::Server),
                                  static_cast<unsigned char>(settings.verifyPeer),
                                  static_cast<unsigned char>(settings.askPeerCertificate)};
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        bool ok = EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(md, flags, sizeof flags) == 1;
        // Each part with its length first, so parts cannot run into each other.
        for (std::string_view part : {std::string_view(settings.trustedCertificates),
                                      std::string_view(settings.certificate), settings.privateKey.View()}) {
            // Without the lengths, the parts "ab" and "c" would give the same digest as "a" and
            // "bc". The bytes of the length are hashed in the machine's own order, which is enough
            // for a key used only within this process.
            uint64_t length = part.size();
            ok = ok && EVP_DigestUpdate(md, &length, sizeof length) == 1 &&
                 EVP_DigestUpdate(md, part.data(), part.size()) == 1;
        }
        ok = ok && EVP_DigestFinal_ex(md, out, &size) == 1;
        EVP_MD_CTX_free(md);
        return ok ? std::string(reinterpret_cast<char*>(out), size) : std::string();
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;
};

ContextCache& Contexts() {
    static ContextCache* cache = new ContextCache;  // outlives every endpoint, even at exit
    return *cache;
}

// What the engine asks before each connection (TlsLink::Prepare).
std::shared_ptr<const Context> PrepareConnection(TCPEndpointData* data, Role role, std::string* serverName,
                                                 int32_t* error) {
    // The engine passes the base endpoint's data; hostObject leads back to the settings of the
    // same object.
    SecureEndpointData* secure = SecureData(data->hostObject);
    if (role == Role::Client) {
        std::string name = Text(secure->serverName);
        // Without a ServerName of its own, the endpoint takes the name from its Address.
        if (name.empty()) AddressText(Text(data->address), &name);
        *serverName = std::move(name);
    }
    std::shared_ptr<const Context>& cached = secure->contexts[role == Role::Server ? 1 : 0];
    // The server name is worked out before this return because Address can change between
    // connections without dropping the context.
    if (cached) return cached;
    ContextSettings settings;
    settings.role = role;
    settings.verifyPeer = secure->verifyPeer;
    // A server asks its clients for a certificate when it was given the
    // certificates to check one against.
    settings.trustedCertificates = Text(secure->trustedCertificates);
    settings.askPeerCertificate = role == Role::Server && !settings.trustedCertificates.empty();
    settings.certificate = Text(secure->certificate);
    settings.privateKey = secure->privateKey;
    // When no context can be made, null is stored and returned with the code in error, and the
    // next connection tries again.
    cached = Contexts().Find(settings, error);
    return cached;
}

// Every setter here must end with this call, or PrepareConnection would go on returning a context
// made from the old values. ServerName is not part of a context, so changing it costs no more than
// another look-up while the cache still has the entry.
void SettingsChanged(SecureEndpointData* secure) {
    secure->contexts[0].reset();
    secure->contexts[1].reset();
}

void SecureConstructor(REALobject object) {
    new (SecureData(object)) SecureEndpointData{};
    // Needs the base endpoint's data to be constructed already, since the link and the state are
    // written into it.
    TCPEndpointData* data = EndpointData(object);
    // With nothrow, memory that runs out for the link gives null, which is handled below, instead
    // of an exception thrown into the host.
    data->tls = new (std::nothrow) TlsLink(data, &PrepareConnection);
    if (data->tls) return;
    // Never plaintext in its place: without its link the endpoint connects
    // to nothing.
    data->state.fetch_or(kDestroying);
    // The same value as kNotEnoughMemory in EngineErrors.h.
    RaiseEventWithCode(data->onError, object, -3211);
}

// Runs before TCPEndpoint's destructor, which ends the connection and
// deletes the link; the settings are not needed for that.
void SecureDestructor(REALobject object) {
    SecureEndpointData* secure = SecureData(object);
    // The host strings are plain references that the C++ destructor would not release, so they are
    // let go before it runs.
    HostReplaceString(&secure->serverName, nullptr);
    HostReplaceString(&secure->trustedCertificates, nullptr);
    HostReplaceString(&secure->certificate, nullptr);
    secure->~SecureEndpointData();
}

// These selectors are stored in gProperties and come back as the which argument of GetSetting and
// SetSetting.
enum Setting : uintptr_t { kServerName = 0, kTrustedCertificates = 1, kCertificate = 2 };

REALstring* SettingField(SecureEndpointData* secure, uintptr_t which) {
    switch (which) {
        case kServerName: return &secure->serverName;
        case kTrustedCertificates: return &secure->trustedCertificates;
        default: return &secure->certificate;
    }
}

REALstring GetSetting(REALobject object, uintptr_t which) {
    return HostCopyStringRef(*SettingField(SecureData(object), which));
}

void SetSetting(REALobject object, uintptr_t which, REALstring value) {
    SecureEndpointData* secure = SecureData(object);
    HostReplaceString(SettingField(secure, which), value);
    SettingsChanged(secure);
}

bool GetVerifyPeer(REALobject object, uintptr_t) { return SecureData(object)->verifyPeer; }
void SetVerifyPeer(REALobject object, uintptr_t, bool value) {
    SecureEndpointData* secure = SecureData(object);
    secure->verifyPeer = value;
    SettingsChanged(secure);
}

// Write-only: the key is never handed back.
REALstring GetPrivateKey(REALobject, uintptr_t) { return HostBuildString("", 0); }
void SetPrivateKey(REALobject object, uintptr_t, REALstring value) {
    SecureEndpointData* secure = SecureData(object);
    const char* bytes = reinterpret_cast<const char*>(HostStringBytes(value));
    uint32_t length = HostStringLength(value);
    // A null or empty value replaces the key with an empty one.
    secure->privateKey.Assign(bytes && length ? std::string_view(bytes, length) : std::string_view());
    SettingsChanged(secure);
}

enum Agreed : uintptr_t { kProtocol = 0, kPeerCertificate = 1 };

REALstring GetAgreed(REALobject object, uintptr_t which) {
    TCPEndpointData* data = EndpointData(object);
    // The link is null when the constructor had no memory for it.
    if (!data->tls) return nullptr;
    std::string text;
    {
        // The text is copied under inputLock and the host string is built after the lock is
        // released, so no host call is made while holding it.
        std::lock_guard<std::mutex> guard(data->inputLock);
        text = which == kProtocol ? data->tls->protocol : data->tls->peerCertificate;
    }
    return HostBuildString(text.data(), text.size());
}

bool GetCloseNotified(REALobject object, uintptr_t) {
    TCPEndpointData* data = EndpointData(object);
    return data->tls && data->tls->closeNotified();
}

// Entries with a null setter can only be read. A selector has meaning only to its own getter and
// setter: kServerName and kProtocol are both 0 but go to different functions.
PropertyDefinition gProperties[] = {
    {nullptr, "ServerName", "String", 0, EntryPoint(&GetSetting), EntryPoint(&SetSetting), kServerName, nullptr, 0,
     nullptr},
    {nullptr, "VerifyPeer", "Boolean", 0, EntryPoint(&GetVerifyPeer), EntryPoint(&SetVerifyPeer), 0, nullptr, 0,
     nullptr},
    {nullptr, "TrustedCertificates", "String", 0, EntryPoint(&GetSetting), EntryPoint(&SetSetting),
     kTrustedCertificates, nullptr, 0, nullptr},
    {nullptr, "Certificate", "String", 0, EntryPoint(&GetSetting), EntryPoint(&SetSetting), kCertificate, nullptr, 0,
     nullptr},
    {nullptr, "PrivateKey", "String", 0, EntryPoint(&GetPrivateKey), EntryPoint(&SetPrivateKey), 0, nullptr, 0,
     nullptr},
    {nullptr, "Protocol", "String", 0, EntryPoint(&GetAgreed), nullptr, kProtocol, nullptr, 0, nullptr},
    {nullptr, "PeerCertificate", "String", 0, EntryPoint(&GetAgreed), nullptr, kPeerCertificate, nullptr, 0, nullptr},
    {nullptr, "CloseNotified", "Boolean", 0, EntryPoint(&GetCloseNotified), nullptr, 0, nullptr, 0, nullptr},
};

}  // namespace

// Naming TCPEndpoint as the superclass gives scripts the base members as well; this table adds
// only the TLS properties.
ClassDefinition gSecureTCPEndpointClass = {
    kPluginInterfaceVersion,
    "SecureTCPEndpoint",
    "TCPEndpoint",
    sizeof(SecureEndpointData),
    0,
    HostCallable(&SecureConstructor),
    HostCallable(&SecureDestructor),
    gProperties,
    CountOf(gProperties),
    nullptr,
    0,
    nullptr,
    0,
    nullptr,
    0,
    0,
    0,
    0,
};
