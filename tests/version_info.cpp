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

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int exit_complete = 0;
constexpr int exit_missing = 1;
constexpr int exit_usage = 2;
// Digits of a 16-bit and of a 32-bit number in hexadecimal.
constexpr int word_digits = 4;
constexpr int dword_digits = 8;

// The text in UTF-8, as it is written.
std::string utf8(const std::wstring &text)
{
    if (text.empty()) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, bytes.data(), size, nullptr, nullptr);
    return bytes;
}

// Each line ends in LF alone, as the expected file's do, whatever the C
// runtime's text mode would make of it.
void print(const std::string &line)
{
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

template <int digits> std::string hex(DWORD value)
{
    constexpr std::string_view digit_of = "0123456789ABCDEF";
    constexpr DWORD digit_bits = 4;
    constexpr DWORD digit_mask = 0xF;
    std::string text(static_cast<std::size_t>(digits), '0');
    for (auto at = text.rbegin(); at != text.rend(); ++at) {
        *at = digit_of[value & digit_mask];
        value >>= digit_bits;
    }
    return text;
}

std::string version(DWORD high, DWORD low)
{
    return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." +
           std::to_string(HIWORD(low)) + "." + std::to_string(LOWORD(low));
}

// The names Windows shows in a file's properties.
constexpr std::array<const wchar_t *, 8> string_names = {
    L"CompanyName",    L"FileDescription",  L"FileVersion", L"InternalName",
    L"LegalCopyright", L"OriginalFilename", L"ProductName", L"ProductVersion"};

struct Translation {
    WORD language;
    WORD code_page;
};

// The exe's path, as Windows gives the command line, or "" on a wrong call.
std::wstring exe_argument()
{
    int count = 0;
    LPWSTR *const words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::wstring exe;
    if (words != nullptr && count == 2) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): the array is Windows'
        exe = words[1];
    }
    LocalFree(static_cast<HLOCAL>(words));
    return exe;
}

} // namespace

int main()
{
    const std::wstring exe = exe_argument();
    if (exe.empty()) {
        std::fputs("usage: version_info EXE\n", stderr);
        return exit_usage;
    }

    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &handle);
    if (size == 0) {
        print("no version resource (GetFileVersionInfoSizeW: error " +
              std::to_string(GetLastError()) + ")");
        return exit_missing;
    }
    std::vector<unsigned char> data(size, 0);
    if (GetFileVersionInfoW(exe.c_str(), 0, size, data.data()) == FALSE) {
        print("GetFileVersionInfoW: error " + std::to_string(GetLastError()));
        return exit_missing;
    }

    bool complete = true;
    void *value = nullptr;
    UINT length = 0;
    std::vector<Translation> translations;
    if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) != FALSE &&
        length >= sizeof(Translation)) {
        const auto *const first = static_cast<const Translation *>(value);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): the array is Windows'
        translations.assign(first, first + (length / sizeof(Translation)));
    } else {
        print("Translation: missing");
        complete = false;
    }
    for (const Translation &translation : translations) {
        const std::string block =
            hex<word_digits>(translation.language) + hex<word_digits>(translation.code_page);
        print("Translation: " + block);
        for (const wchar_t *const name : string_names) {
            const std::wstring path =
                L"\\StringFileInfo\\" + std::wstring(block.begin(), block.end()) + L"\\" + name;
            std::string shown = "missing";
            if (VerQueryValueW(data.data(), path.c_str(), &value, &length) != FALSE && length > 0) {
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

    if (VerQueryValueW(data.data(), L"\\", &value, &length) != FALSE &&
        length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto *const fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
        print("Signature: " + hex<dword_digits>(fixed->dwSignature));
        print("FileVersion: " + version(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
        print("ProductVersion: " + version(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
        print("FileFlags: " + hex<dword_digits>(fixed->dwFileFlags & fixed->dwFileFlagsMask));
        print("FileOS: " + hex<dword_digits>(fixed->dwFileOS));
        print("FileType: " + hex<dword_digits>(fixed->dwFileType));
        print("FileSubtype: " + hex<dword_digits>(fixed->dwFileSubtype));
    } else {
        print("VS_FIXEDFILEINFO: missing");
        complete = false;
    }
    return complete ? exit_complete : exit_missing;
}
