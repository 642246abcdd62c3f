// Prints an exe's version resource as Windows reads it: the translations
// that \VarFileInfo\Translation lists, then, through each of them, the
// strings of \StringFileInfo\<language><code page>, then the numbers of
// VS_FIXEDFILEINFO. A string that a translation does not lead to is printed
// as missing, so that strings in another table than the one named fail.
//
// usage: version_info EXE
// Exit status: 0 when all was found, 1 when something was missing, 2 on a
// wrong call.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

namespace {

// The text in UTF-8, as it is written.
std::string utf8(const std::wstring &text)
{
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    return bytes;
}

void print(const std::string &line)
{
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string hex(unsigned value, int digits)
{
    std::vector<char> text(static_cast<std::size_t>(digits) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%0*X", digits, value);
    return text.data();
}

std::string version(DWORD high, DWORD low)
{
    return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." +
           std::to_string(HIWORD(low)) + "." + std::to_string(LOWORD(low));
}

// The names Windows shows in a file's properties.
constexpr const wchar_t *string_names[] = {L"CompanyName",  L"FileDescription", L"FileVersion",
                                           L"InternalName", L"LegalCopyright",  L"OriginalFilename",
                                           L"ProductName",  L"ProductVersion"};

struct Translation {
    WORD language;
    WORD code_page;
};

} // namespace

int wmain(int argc, wchar_t *argv[])
{
    if (argc != 2) {
        std::fputs("usage: version_info EXE\n", stderr);
        return 2;
    }
    // The lines end as the expected file's do, whatever the C runtime does.
    _setmode(_fileno(stdout), _O_BINARY);
    const wchar_t *const exe = argv[1];

    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe, &handle);
    if (size == 0) {
        print("no version resource (GetFileVersionInfoSizeW: error " +
              std::to_string(GetLastError()) + ")");
        return 1;
    }
    std::vector<unsigned char> data(size, 0);
    if (!GetFileVersionInfoW(exe, 0, size, data.data())) {
        print("GetFileVersionInfoW: error " + std::to_string(GetLastError()));
        return 1;
    }

    bool complete = true;
    void *value = nullptr;
    UINT length = 0;
    std::vector<Translation> translations;
    if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) &&
        length >= sizeof(Translation)) {
        const auto *const first = static_cast<const Translation *>(value);
        translations.assign(first, first + length / sizeof(Translation));
    } else {
        print("Translation: missing");
        complete = false;
    }
    for (const Translation &translation : translations) {
        const std::string block = hex(translation.language, 4) + hex(translation.code_page, 4);
        print("Translation: " + block);
        for (const wchar_t *const name : string_names) {
            const std::wstring path =
                L"\\StringFileInfo\\" + std::wstring(block.begin(), block.end()) + L"\\" + name;
            std::string shown = "missing";
            if (VerQueryValueW(data.data(), path.c_str(), &value, &length) && length > 0) {
                // The length counts the terminating null, where there is one.
                std::wstring text(static_cast<const wchar_t *>(value), length);
                while (!text.empty() && text.back() == L'\0') {
                    text.pop_back();
                }
                shown = utf8(text);
            } else {
                complete = false;
            }
            print("  " + utf8(name) + ": " + shown);
        }
    }

    if (VerQueryValueW(data.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto *const fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
        print("Signature: " + hex(fixed->dwSignature, 8));
        print("FileVersion: " + version(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
        print("ProductVersion: " + version(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
        print("FileFlags: " + hex(fixed->dwFileFlags & fixed->dwFileFlagsMask, 8));
        print("FileOS: " + hex(fixed->dwFileOS, 8));
        print("FileType: " + hex(fixed->dwFileType, 8));
        print("FileSubtype: " + hex(fixed->dwFileSubtype, 8));
    } else {
        print("VS_FIXEDFILEINFO: missing");
        complete = false;
    }
    return complete ? 0 : 1;
}
