// Files and folders on Windows: an access list that names the user alone for private files and
// folders (from their creation, not afterwards), MoveFileEx for renames, FlushFileBuffers, and
// the owner and access list of a folder.
#include "config/system_files.h"

#include <aclapi.h>
#include <io.h>
#include <sddl.h>
#include <shlobj.h>
#include <windows.h>

#include <cerrno>
#include <cwctype>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "config/files.h"

namespace config {

namespace fs = std::filesystem;

namespace {

// The errno value closest to a Windows error, as the callers judge errno values.
int errno_of(DWORD error) {
    // Several Windows codes fold into one errno value; a file held open by another program thus
    // looks like missing permission, EACCES. Codes without a case here become EIO, so a caller
    // that must tell a new error apart needs a case for it.
    switch (error) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        default:
            return EIO;
    }
}

// To be called straight after the call that failed, as a later system call may overwrite the last
// error. In a return statement it is evaluated before the local handles are closed, so their
// closing does not disturb it.
int last_errno() {
    return errno_of(GetLastError());
}

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr)
            CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null. Turning it into null
// lets callers test the result with a plain if (file). It makes no system call, so the last error
// is still that of CreateFileW.
Handle wrap(HANDLE handle) {
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// The current user's security identifier as text ("S-1-5-21-..."); empty when the token cannot
// be read.
std::wstring user_sid_text() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    // Owns the token from here on, so each return below closes it.
    Handle token_handle(token);
    DWORD size = 0;
    // Called twice because the size of the answer varies with the SID: this first call fails on
    // purpose and only fills in size, the second one fills a buffer of that size.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return {};
    LPWSTR text = nullptr;
    // The Sid pointer leads into buffer itself, so buffer must live until the conversion is done.
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return {};
    std::wstring result(text);
    // The text was allocated by the conversion with LocalAlloc and is released only after the copy
    // into result.
    LocalFree(text);
    return result;
}

// A security descriptor whose access list grants the user alone full control, inherited by
// what a folder holds; null when it cannot be made (the object then gets the usual inherited
// list, which on a user's own folders names the user and the system).
struct OwnerOnly {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // FALSE: child processes do not inherit the handles opened with these attributes.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};

    explicit OwnerOnly(bool folder) {
        const std::wstring sid = user_sid_text();
        if (sid.empty())
            return;
        // For a folder the text is "D:P(A;OICI;FA;;;S-1-5-...)". P shuts out entries inherited
        // from the parent, A allows, FA is full access, and OICI passes the entry on to files and
        // folders made inside. For a file the flags stay empty.
        const std::wstring text =
            L"D:P(A;" + std::wstring(folder ? L"OICI" : L"") + L";FA;;;" + sid + L")";
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                 &descriptor, nullptr))
            attributes.lpSecurityDescriptor = descriptor;
    }
    // LocalFree accepts null, so an object whose descriptor was not made needs no check.
    ~OwnerOnly() { LocalFree(descriptor); }
    // A copy would free the same descriptor a second time, and its attributes would still point at
    // the other object's descriptor.
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    // The pointer leads into this object, which must therefore outlive the call it is given to.
    // Null makes the creating call fall back on the usual inherited list.
    SECURITY_ATTRIBUTES* get() { return descriptor != nullptr ? &attributes : nullptr; }
};

std::wstring random_text() {
    // The array has 37 elements with its closing zero; the - 1 in the loop leaves the 36
    // characters. A draw of 40 gives 40 % 36 = 4, the letter e. Lower case and digits only, since
    // Windows names usually ignore case; eight of them make about 2.8 million million names.
    static constexpr wchar_t LETTERS[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::wstring text;
    for (int i = 0; i < 8; ++i)
        text += LETTERS[device() % (sizeof LETTERS / sizeof LETTERS[0] - 1)];
    return text;
}

std::wstring lower(std::wstring text) {
    for (wchar_t& character : text)
        character = static_cast<wchar_t>(std::towlower(character));
    return text;
}

bool is_within(const fs::path& path, const fs::path& folder) {
    // known_folder returns an empty path on failure. Without this test an empty outer would count
    // as the start of a network path such as "\\server\share", whose first character is a
    // separator.
    if (folder.empty())
        return false;
    std::wstring inner = lower(path.lexically_normal().wstring());
    std::wstring outer = lower(folder.lexically_normal().wstring());
    // Separators at the end are cut off so that the test below finds the separator in inner just
    // after the length of outer.
    while (!outer.empty() && (outer.back() == L'\\' || outer.back() == L'/'))
        outer.pop_back();
    // A common start is not enough; a separator must follow it. With outer "c:\windows", 10
    // characters long, "c:\windows\temp" has one at index 10 and is inside, while "c:\windowsold"
    // has an o there and is not. The comparison is of text alone: links are not resolved.
    return inner == outer ||
           (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
            (inner[outer.size()] == L'\\' || inner[outer.size()] == L'/'));
}

fs::path known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    fs::path folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr)
        folder = fs::path(path);
    // Must be freed whether or not the call succeeded; null is accepted. A folder the system does
    // not know comes back as an empty path, which is_within answers with false.
    CoTaskMemFree(path);
    return folder;
}

// Whether an access list lets this user add files: its entries in order, the first that applies
// to the user (the user's own or a group the user is in) and speaks of adding files decides.
// (GetEffectiveRightsFromAcl would say it, but Wine does not implement it.)
bool list_lets_user_add_files(PACL list, const std::wstring& user) {
    PSID user_sid = nullptr;
    // An empty user, as user_sid_text gives when the token cannot be read, fails here, and the
    // answer is no.
    if (!ConvertStringSidToSidW(user.c_str(), &user_sid))
        return false;
    std::unique_ptr<void, decltype(&LocalFree)> user_holder(user_sid, &LocalFree);
    // The generic rights count too, since an entry may carry them unmapped instead of the file
    // right they include.
    constexpr ACCESS_MASK ADDING = FILE_ADD_FILE | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD index = 0; index < list->AceCount; ++index) {
        void* entry = nullptr;
        if (!GetAce(list, index, &entry))
            return false;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // Such an entry is only handed down to what is made in the folder and says nothing about
        // the folder itself.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)
            continue;
        // Both kinds lay out the mask and the start of the SID alike.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & ADDING) == 0)
            continue;
        // The SID lies inside the entry from this field on, so the field's address is the SID's
        // address; nothing is copied or freed.
        const PSID sid = &allowed->SidStart;
        BOOL member = FALSE;
        // The null token stands for the caller's own. CheckTokenMembership counts only groups
        // enabled in it, so a group the token carries for denying alone does not apply.
        const bool applies =
            EqualSid(sid, user_sid) || (CheckTokenMembership(nullptr, sid, &member) && member);
        // Order decides: a denying entry for one of the user's groups ahead of an allowing one for
        // the user gives false, the reverse order gives true.
        if (applies)
            return header->AceType == ACCESS_ALLOWED_ACE_TYPE;
    }
    // What no entry grants is refused, so a list without entries ends here. A missing list means
    // the opposite, and folder_is_users_own deals with that before calling.
    return false;
}

}  // namespace

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // _write returns its count as an int, so one call must stay below 2 GiB. Pieces of at most
        // 1 GiB keep to that: 2.5 GiB go out as 1, 1 and 0.5, if each call takes its whole piece.
        const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
        const int written = ::_write(fd, data.data(), chunk);
        if (written < 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

NewFile create_private_file(const fs::path& folder, std::string_view prefix,
                            std::string_view suffix) {
    OwnerOnly security(false);
    // A new name is drawn only when the last one was taken. Other errors, such as a missing folder
    // or no access, would meet each name alike and end the loop at once. After 100 taken names the
    // result is EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path path =
            folder / (utf8_path(prefix).wstring() + random_text() + utf8_path(suffix).wstring());
        // CREATE_NEW fails on an existing name instead of opening it, and the access list is
        // passed in the same call, so the file does not exist for a moment with a wider one.
        Handle file = wrap(CreateFileW(path.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file)
            return {path, 0};
        if (GetLastError() != ERROR_FILE_EXISTS)
            return {{}, last_errno()};
    }
    return {{}, EEXIST};
}

int write_file_content(const fs::path& path, std::string_view content, bool flush) {
    // OPEN_EXISTING creates nothing: a missing file gives ENOENT. The share mode 0 refuses when
    // another program has the file open, which comes back as EACCES. With
    // FILE_FLAG_OPEN_REPARSE_POINT a link is opened itself, so its target is not written.
    Handle file = wrap(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file)
        return last_errno();
    while (!content.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), content.data(), chunk, &written, nullptr))
            return last_errno();
        content.remove_prefix(written);
    }
    // SetEndOfFile cuts at the current position, which after the loop is just behind the last byte
    // written; for empty content that is 0 and the file ends up empty. The flush comes after it so
    // that it covers the new length.
    if (!SetEndOfFile(file.get()) || (flush && !FlushFileBuffers(file.get())))
        return last_errno();
    return 0;
}

std::FILE* open_stdio_file(const fs::path& path, const char* mode) {
    // Widened character by character, which is enough for the ASCII letters of a mode such as
    // "rb".
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return ::_wfopen(path.c_str(), wide_mode.c_str());
}

int set_file_mode(const fs::path& path, fs::perms mode) {
    // Only the bits for group and others count: 0600 has none of them and is private, 0644 has
    // both read bits and is not. The owner's bits are not looked at.
    const bool private_mode =
        (mode & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
    DWORD status = ERROR_SUCCESS;
    if (private_mode) {
        // Must live until SetNamedSecurityInfoW returns, since list points into its descriptor.
        OwnerOnly security(false);
        BOOL present = FALSE, defaulted = FALSE;
        PACL list = nullptr;
        // Without a list to set, the call reports EACCES and does not leave the caller believing
        // that the file is private.
        if (security.descriptor == nullptr ||
            !GetSecurityDescriptorDacl(security.descriptor, &present, &list, &defaulted))
            return EACCES;
        status =
            SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, list, nullptr);
    } else {
        // Readable as the folder's own list says: an empty list of its own, inheritance on.
        ACL empty{};
        // An empty list is not the same as none: a null list would open the file to everyone. With
        // the list unprotected, Windows adds the entries inherited from the folder.
        InitializeAcl(&empty, sizeof empty, ACL_REVISION);
        status =
            SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &empty, nullptr);
    }
    // SetNamedSecurityInfoW returns its error directly and does not promise to set the last error,
    // hence errno_of(status) and not last_errno().
    return status == ERROR_SUCCESS ? 0 : errno_of(status);
}

int rename_replacing(const fs::path& source, const fs::path& target) {
    // Without MOVEFILE_COPY_ALLOWED a target on another volume fails with EXDEV here too; a copy
    // would not be one step.
    return MoveFileExW(source.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : last_errno();
}

int rename_no_replace(const fs::path& source, const fs::path& target) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails (EXDEV) instead of copying.
    return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : last_errno();
}

void sync_folder(const fs::path&) {
    // NTFS journals a rename itself; a folder cannot be flushed without administrator rights.
}

int create_private_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::create_directories(folder.parent_path(), ignored);
    // true makes the entry inheritable, so files later created in the folder without a list of
    // their own are the user's alone too. The parents made above do not get this list.
    OwnerOnly security(true);
    // GetLastError is read right after the failed call. An existing folder counts as success and
    // keeps the access list it has.
    if (CreateDirectoryW(folder.c_str(), security.get()) || GetLastError() == ERROR_ALREADY_EXISTS)
        return 0;
    return last_errno();
}

std::optional<std::string> read_regular_file(const fs::path& path) {
    // Sharing for reading only keeps writers out while the handle is open, so the size asked below
    // holds until the end. A file already open for writing cannot be opened this way and gives
    // nullopt.
    Handle file = wrap(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!file || !GetFileInformationByHandle(file.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::nullopt;
    // Widened before the shift, as a 32-bit value cannot be shifted by 32. High 1 and low 5 give
    // 4,294,967,301.
    const std::uint64_t size =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    std::string content(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
        DWORD count = 0;
        // Zero bytes before the expected end is a failure as well; without that test the loop
        // would not end.
        if (!ReadFile(file.get(), content.data() + done, chunk, &count, nullptr) || count == 0)
            return std::nullopt;
        done += count;
    }
    return content;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
    // Asking for attributes alone and sharing everything lets the stamp be taken while other
    // programs read, write or delete the file.
    Handle file = wrap(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!file || !GetFileInformationByHandle(file.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::nullopt;
    // The change time comes only with FILE_BASIC_INFO; the information read above has the
    // creation, access and write times but not this one.
    FILE_BASIC_INFO basic{};
    GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic);
    const auto join = [](DWORD high, DWORD low) {
        return (static_cast<std::uint64_t>(high) << 32) | low;
    };
    // Volume number and file index together identify the file, as device and inode do on POSIX.
    // Both times count units of 100 ns, so stamps are for comparing with each other, not with
    // those of another platform.
    return FileStamp{information.dwVolumeSerialNumber,
                     join(information.nFileIndexHigh, information.nFileIndexLow),
                     join(information.nFileSizeHigh, information.nFileSizeLow),
                     static_cast<std::int64_t>(join(information.ftLastWriteTime.dwHighDateTime,
                                                    information.ftLastWriteTime.dwLowDateTime)),
                     basic.ChangeTime.QuadPart};
}

bool copy_mode_and_times(const fs::path& source, const fs::path& target) {
    Handle from =
        wrap(CreateFileW(source.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    FILETIME created{}, accessed{}, written{};
    if (!from || !GetFileTime(from.get(), &created, &accessed, &written))
        return false;
    const DWORD attributes = GetFileAttributesW(source.c_str());
    Handle to = wrap(CreateFileW(target.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // The null leaves the target's creation time as it is; only the access and write times are
    // taken over.
    if (!to || !SetFileTime(to.get(), nullptr, &accessed, &written))
        return false;
    to.reset();
    // Of the attributes only read-only is carried over: a read-only archive file makes the target
    // read-only, a hidden one makes it normal. The check for INVALID_FILE_ATTRIBUTES comes first
    // because that value has all bits set and would pass for read-only.
    return attributes != INVALID_FILE_ATTRIBUTES &&
           SetFileAttributesW(target.c_str(), attributes & FILE_ATTRIBUTE_READONLY
                                                  ? FILE_ATTRIBUTE_READONLY
                                                  : FILE_ATTRIBUTE_NORMAL);
}

bool folder_is_users_own(const fs::path& folder) {
    if (!fs::is_directory(folder))
        return false;
    PSID owner = nullptr;
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    // owner and list point into this one block, so it is held until the function returns and
    // neither of them is freed by itself.
    std::unique_ptr<void, decltype(&LocalFree)> holder(descriptor, &LocalFree);
    LPWSTR owner_text = nullptr;
    if (owner == nullptr || !ConvertSidToStringSidW(owner, &owner_text))
        return false;
    const std::wstring user = user_sid_text();
    // Compares the characters, not the pointers. An empty user, from a token that could not be
    // read, equals no owner.
    const bool owned = user == owner_text;
    LocalFree(owner_text);
    // Folders an administrator makes belong to the Administrators group: inside the user's own
    // profile they are the user's all the same.
    if (!owned && !is_within(folder, known_folder(FOLDERID_Profile)))
        return false;
    if (list == nullptr)
        return true;  // no list: everyone may do everything
    return list_lets_user_add_files(list, user);
}

bool is_in_system_folder(const fs::path& folder) {
    for (REFKNOWNFOLDERID id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86,
                                FOLDERID_ProgramFilesX64, FOLDERID_Windows, FOLDERID_ProgramData}) {
        // Not each system has all of these folders; one that is missing yields an empty path,
        // which contains nothing, and the loop goes on to the next.
        if (is_within(folder, known_folder(id)))
            return true;
    }
    return false;
}

std::string user_tag() {
    // 257 is the longest account name, 256 characters, and its closing zero.
    wchar_t name[257] = {};
    DWORD size = 257;
    std::string tag;
    if (GetUserNameW(name, &size)) {
        for (const wchar_t character : std::wstring(name)) {
            // Only ASCII letters and digits pass, so the tag needs no quoting or conversion in a
            // folder name: "año 1" becomes "a_o_1". Different names can give the same tag.
            const bool plain = (character >= L'a' && character <= L'z') ||
                               (character >= L'A' && character <= L'Z') ||
                               (character >= L'0' && character <= L'9');
            tag += plain ? static_cast<char>(character) : '_';
        }
    }
    // Reached with an empty tag when the name cannot be read; the fixed word keeps the promise
    // that the result is not empty.
    return tag.empty() ? "usuario" : tag;
}

}  // namespace config
