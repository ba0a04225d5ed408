#pragma once
// Operating-system specifics, in one place.

#include <optional>
#include <string>
#include <string_view>

namespace util {

// The operating systems that operations whose behaviour depends on the system
// tell apart; each such operation decides in one `switch` over all of them.
// Windows is never this build's platform nor one the environment may choose.
enum class Platform { Darwin, Linux, Windows };

// The system this program was built for: Darwin on macOS, Linux elsewhere.
#if defined(__APPLE__)
inline constexpr Platform kBuiltPlatform = Platform::Darwin;
#else
inline constexpr Platform kBuiltPlatform = Platform::Linux;
#endif

// The platform's name where it is shown or read: "darwin", "linux",
// "windows".
std::string_view toText(Platform p);
// The platform that BRENVOLA_PLATFORM may name: "darwin" or "linux", exactly;
// nullopt for any other text.
std::optional<Platform> parsePlatform(std::string_view text);

// The environment variable that may name the platform in place of the
// built-in one, so that tests on one system can take the other's paths.
inline constexpr const char* kPlatformVariable = "BRENVOLA_PLATFORM";

// The platform of this process: the one BRENVOLA_PLATFORM names
// (parsePlatform), else kBuiltPlatform. The variable is read at the first
// call only (main makes it early); later calls give the same answer.
Platform platform();

// The user's home folder, or nullopt when none is known.
std::optional<std::string> homeDir();
// $XDG_CONFIG_HOME when it is an absolute path, else ".config" in the home
// folder; nullopt without a home folder.
std::optional<std::string> xdgConfigHome();
// The per-user configuration folder: "Library/Application Support" in the
// home folder on macOS; xdgConfigHome elsewhere. nullopt when it cannot be
// determined.
std::optional<std::string> userConfigDir();
// Shows an address in the default browser (`open` on macOS, `xdg-open`
// elsewhere), started as a child process that holds none of our descriptors
// and is reaped in the background; not waited for, a failure is ignored.
void openBrowser(const std::string& url);
// The path of this program's executable as handed to the process at start
// (links not resolved; may be relative); "" when unknown.
std::string selfExePath();
// The working directory at process start; "" when it cannot be determined.
// Call once early in main (later calls give the first answer).
std::string startDir();
// The computer's host name; "" when it cannot be read.
std::string hostName();

// The places where systems keep their bundle of trusted certificates (PEM),
// in the order they are tried: Debian and Ubuntu, Fedora, openSUSE, macOS and
// Alpine, Homebrew's OpenSSL and its certificates (Apple silicon, then
// Intel).
inline constexpr const char* kTrustedCertificatePlaces[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
    "/opt/homebrew/etc/openssl@3/cert.pem",
    "/opt/homebrew/etc/ca-certificates/cert.pem",
    "/usr/local/etc/openssl@3/cert.pem",
    "/usr/local/etc/ca-certificates/cert.pem",
};

// The system's bundle of trusted certificates, for a TLS client that must be
// given one by name: the file $SSL_CERT_FILE names when it is set (and
// nothing else then, as OpenSSL reads it), else the first of
// kTrustedCertificatePlaces that is a readable file that is not empty.
// nullopt when there is none: no certificate can then be checked.
std::optional<std::string> trustedCertificates();

}  // namespace util
