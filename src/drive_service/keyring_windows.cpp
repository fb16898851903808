// The Windows Credential Manager: one generic credential per key, for this user on this
// computer ("Selloria/<key>"), written and read with CredWriteW / CredReadW.
#include "drive_service/keyring.h"

#include <windows.h>

#include <wincred.h>

#include <QString>

namespace drive_service::keyring {

namespace {

// Turns a key into the credential's name: "token:abc" becomes "Selloria/token:abc". read, write
// and remove must build the same name, or an entry could no longer be found.
std::wstring target_name(const std::string& key) {
    return (QStringLiteral("Selloria/") + QString::fromStdString(key)).toStdWString();
}

}  // namespace

std::string unusable_reason() {
    // Nothing is probed in advance here; a store that refuses shows up in the result of each call.
    return {};
}

ReadOutcome read(const std::string& key) {
    const std::wstring target = target_name(key);
    PCREDENTIALW credential = nullptr;
    // GetLastError is read straight after the failed call, before another API call can overwrite
    // it.
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential))
        return {GetLastError() == ERROR_NOT_FOUND ? ReadResult::not_found : ReadResult::failed, {}};
    // The blob is counted bytes with no terminating zero, so its size goes into the string's
    // constructor.
    ReadOutcome outcome{ReadResult::found,
                        std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                                    credential->CredentialBlobSize)};
    // Wipes the secret in the system's buffer; this must follow the copy and precede CredFree.
    SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    return outcome;
}

bool write(const std::string& key, const std::string& secret) {
    // A longer secret is refused before the call.
    if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE)
        return false;
    // CREDENTIALW takes writable pointers, so both names are non-const locals that live until
    // CredWriteW returns.
    std::wstring target = target_name(key);
    std::wstring user = L"Selloria";
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    // This computer only: a roaming profile does not carry it to others.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return CredWriteW(&credential, 0) != FALSE;
}

bool remove(const std::string& key) {
    const std::wstring target = target_name(key);
    // A missing credential counts as removed, so removing twice succeeds.
    return CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND;
}

}  // namespace drive_service::keyring
