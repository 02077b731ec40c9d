/*
 * Turns Windows Sockets error numbers into the plugin's own codes, and those codes into message
 * strings a script can show. The two steps are separate scans over fixed tables: MapSocketError
 * gives a code, and TSErrorToString later finds the text for it, so 10061 becomes -3260 and then
 * "Connection refused." Only the message table changes at run time, because a row keeps its host
 * string once that has been built. The method record at the end is what makes the second step
 * callable from a script.
 */
#include "core/ErrorCodes.h"

#include <cstring>

#include "core/EntryPoint.h"
#include "core/HostServices.h"

namespace {

// One row of the message table. The text is a constant of the library, while the cached string
// belongs to the host's string system and is counted by references, one of which the row holds.
struct ErrorMessage {
    int32_t code;
    const char* text;
    // Null until the code is first asked for. The row's own reference is not given away: callers
    // get an additional one, so their unlocking cannot use up the cached string.
    REALstring cached;  // built on first use, kept for the life of the library
};

// Searched in order: where a code appears twice, the first entry wins.
ErrorMessage gErrorMessages[] = {
    {0, "No Error", nullptr},
    {-1, "Internal Error", nullptr},
    {-2, "Transport software unavailable", nullptr},
    {-3, "Socket already connected", nullptr},
    {-4, "Bad Connection Request", nullptr},
    {-7, "Couldn't resolve target address", nullptr},
    {-3201, "Not found.", nullptr},
    {-3150, "Bad Address.", nullptr},
    {-3151, "Bad Option.", nullptr},
    {-3152, "Missing access permission.", nullptr},
    {-3216, "Duplicate found.", nullptr},
    {-3153, "Bad endpoint error.", nullptr},
    {-3154, "No address specified.", nullptr},
    {-3155, "Call issued in wrong state.", nullptr},
    {-3156, "Sequence specified doesn't exist.", nullptr},
    {-3157, "A System error occured.", nullptr},
    {-3158, "A Look error occured.", nullptr},
    {-3159, "An illegal amount of data was specified.", nullptr},
    {-3160, "Buffer overflow - buffer too small.", nullptr},
    {-3161, "Endpoint is flow controlled.", nullptr},
    {-3162, "No data available.", nullptr},
    {-3163, "No disconnection available.", nullptr},
    {-3164, "No UDError avilable.", nullptr},
    {-3165, "Bad flag specified.", nullptr},
    {-3166, "No orderly release available.", nullptr},
    {-3167, "Command not supported.", nullptr},
    {-3168, "State is changing - retry later.", nullptr},
    {-3169, "Bad structure allocation request.", nullptr},
    {-3170, "Unsupported endpoint name.", nullptr},
    {-3171, "Bind to used address with qlen > 0", nullptr},
    {-3172, "Address already in use.", nullptr},
    {-3173, "Accept failed because of pending listen.", nullptr},
    {-3174, "Tried to accept incompatible endpoint.", nullptr},
    {-3178, "Unspecified error occured.", nullptr},
    {-3179, "Synchronous call at interrupt time.", nullptr},
    {-3180, "Command cancelled.", nullptr},
    {-3200, "Permission denied.", nullptr},
    {-3201, "No such file, directory or object.", nullptr},
    {-3202, "No such resource.", nullptr},
    {-3203, "Interrupted system service.", nullptr},
    {-3204, "IO error.", nullptr},
    {-3205, "No such device or address.", nullptr},
    {-3208, "Bad reference number.", nullptr},
    {-3210, "Try operation later.", nullptr},
    {-3211, "Not enough memory.", nullptr},
    {-3212, "Permission denied.", nullptr},
    {-3213, "Bad address.", nullptr},
    {-3215, "Device or resource busy.", nullptr},
    {-3216, "File exists.", nullptr},
    {-3218, "No such device.", nullptr},
    {-3221, "Invalid argument.", nullptr},
    {-3224, "Not a characted device.", nullptr},
    {-3231, "Broken pipe.", nullptr},
    {-3233, "Message size too large for STREAM.", nullptr},
    {-3235, "Call aborted, would block and cause deadlock.", nullptr},
    {-3236, "Call aborted, would block and cause deadlock.", nullptr},
    {-3237, "Socket operation on non-socket.", nullptr},
    {-3238, "Destination address required.", nullptr},
    {-3239, "Message too long.", nullptr},
    {-3240, "Wrong protocol for socket.", nullptr},
    {-3241, "Protocol not available.", nullptr},
    {-3242, "Protocol not supported.", nullptr},
    {-3243, "Socket type not supported.", nullptr},
    {-3244, "Operation not supported on socket.", nullptr},
    {-3247, "Address in use.", nullptr},
    {-3248, "Can't assign requested address.", nullptr},
    {-3249, "Network down.", nullptr},
    {-3250, "Network unreachable.", nullptr},
    {-3251, "Network dropped connection.", nullptr},
    {-3252, "Connection aborted.", nullptr},
    {-3253, "Connection reset by peer.", nullptr},
    {-3254, "No buffer space available.", nullptr},
    {-3255, "Socket is already connected.", nullptr},
    {-3256, "Socket is not connected.", nullptr},
    {-3257, "Can't send after socket closed.", nullptr},
    {-3258, "Too many references, unable to splice.", nullptr},
    {-3259, "Connection timed out.", nullptr},
    {-3260, "Connection refused.", nullptr},
    {-3261, "Host is down.", nullptr},
    {-3262, "Host is unreachable - No route to host.", nullptr},
    // Encrypted connections (tls/TlsSession.h).
    {-3300, "The peer's certificate is not trusted.", nullptr},
    {-3301, "The peer's certificate does not match the name.", nullptr},
    {-3302, "The peer's certificate has expired or is not yet valid.", nullptr},
    {-3303, "No TLS version or cipher in common with the peer.", nullptr},
    {-3304, "The peer is not speaking TLS.", nullptr},
    {-3305, "The peer closed the connection during the TLS handshake.", nullptr},
    {-3306, "A certificate and its private key are needed.", nullptr},
    {-3307, "The private key does not match the certificate.", nullptr},
    {-3308, "A certificate or private key could not be read.", nullptr},
    {-3309, "The peer refused the TLS handshake.", nullptr},
    {-3310, "The peer sent no certificate.", nullptr},
    {-3311, "TLS protocol error.", nullptr},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(sizeof(gErrorMessages) / sizeof(gErrorMessages[0]) == 92);

struct SocketErrorPair {
    int32_t socketError;
    int32_t code;
};

// Several numbers may share one code: 12 and 10055 both give -3211, and 11001 and 11004 both give
// -7. The mapping therefore cannot be reversed. Each code used here also has a row in the message
// table.
constexpr SocketErrorPair gSocketErrorMap[] = {
    {12, -3211},    {10048, -3247}, {10049, -3213}, {10050, -3249}, {10051, -3250}, {10052, -3251},
    {10053, -3252}, {10054, -3253}, {10055, -3211}, {10060, -3259}, {10061, -3260}, {10064, -3261},
    {10065, -3262}, {11001, -7},    {11004, -7},    {10014, -3151},
};
static_assert(sizeof(gSocketErrorMap) / sizeof(gSocketErrorMap[0]) == 16);

// Declared as an array, not a pointer, so that sizeof gives its length including the final zero
// byte.
const char kUnknownError[] = "Unknown error.";

REALstring TSErrorToStringEntry(int32_t errCode) { return TSErrorToString(errCode); }

}  // namespace

// Expects the number of a call that has failed. Zero has no pair, so it comes back as -1
// ("Internal Error") and not as 0 ("No Error"); success must be told apart before calling this.
int32_t MapSocketError(int32_t error) {
    for (const SocketErrorPair& pair : gSocketErrorMap) {
        if (pair.socketError == error) return pair.code;
    }
    return -1;
}

size_t ErrorTableSize() { return sizeof(gErrorMessages) / sizeof(gErrorMessages[0]); }

// An index past the end answers 0, which is also the genuine code of row 0. A listing must
// therefore stop at ErrorTableSize and cannot take 0 as its end mark.
int32_t ErrorTableCode(size_t index) { return index < ErrorTableSize() ? gErrorMessages[index].code : 0; }

// The caller owns one reference to whatever non-null string comes back, on both paths. For -3201
// the scan stops at "Not found." and never reaches the later row with the same code.
REALstring TSErrorToString(int32_t errCode) {
    // Taken by reference, since a copy of the row would lose the cached string at the end of the
    // pass.
    for (ErrorMessage& entry : gErrorMessages) {
        if (entry.code != errCode) continue;
        // When the host cannot build the string, the field stays null, the caller gets null, and
        // the next request for this code tries again.
        if (!entry.cached) entry.cached = HostBuildString(entry.text, std::strlen(entry.text));
        return HostCopyStringRef(entry.cached);
    }
    // Built anew for each unknown code and not cached, so its single reference goes straight to
    // the caller. The subtraction leaves out the terminating zero byte.
    return HostBuildString(kUnknownError, sizeof(kUnknownError) - 1);
}

// EntryPoint wraps the function in HostBoundary, so an exception thrown below it reaches the host
// as a null string.
MethodDefinition gTSErrorToStringMethod = {EntryPoint(&TSErrorToStringEntry), nullptr,
                                           "TSErrorToString(errCode as Integer) as String"};
