// SPDX-License-Identifier: MIT
// A helper for the Windows end-to-end tests, run under Wine next to tolvane.exe; it does what
// the tests cannot do from the POSIX side:
//   windows_probe hold PATH       opens PATH as another program would (others may read it, not
//                                 write or delete it), prints "held" and keeps it open for
//                                 60 seconds or until killed
//   windows_probe hold-deletable PATH
//                                 the same, letting others delete or rename it too
//   windows_probe run COMMAND     runs COMMAND (a Windows command line, where {U+XXXX} stands for
//                                 that UTF-16 unit, unpaired surrogates included) with this
//                                 program's standard handles and returns its exit status
//   windows_probe screen FILE COMMAND
//                                 runs COMMAND in this program's console, then writes what the
//                                 console shows, row by row, to FILE in UTF-8 (the characters
//                                 the console holds, not the bytes the program wrote)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring unescape(const wchar_t* text) {
    std::wstring result;
    for (const wchar_t* at = text; *at != L'\0'; ++at) {
        if (std::wcsncmp(at, L"{U+", 3) == 0 && std::wcslen(at) >= 8 && at[7] == L'}') {
            result +=
                static_cast<wchar_t>(std::wcstoul(std::wstring(at + 3, 4).c_str(), nullptr, 16));
            at += 7;
        } else {
            result += *at;
        }
    }
    return result;
}

int hold(const wchar_t* path, DWORD sharing) {
    HANDLE handle = ::CreateFileW(path, GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        std::printf("cannot open: %lu\n", ::GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    ::Sleep(60 * 1000);
    ::CloseHandle(handle);
    return 0;
}

int run(const wchar_t* command) {
    std::wstring line = unescape(command);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &process)) {
        std::printf("cannot run: %lu\n", ::GetLastError());
        return 125;
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 125;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

// The rows of the console's screen buffer up to the cursor, trailing blanks dropped.
int dump_screen(const wchar_t* path) {
    HANDLE console =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (console == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(console, &info)) {
        return 125;
    }
    std::FILE* out = ::_wfopen(path, L"wb");
    if (out == nullptr) {
        return 125;
    }
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
        DWORD got = 0;
        ::ReadConsoleOutputCharacterW(console, row.data(), static_cast<DWORD>(row.size()),
                                      COORD{0, y}, &got);
        std::wstring_view shown(row.data(), got);
        while (!shown.empty() && shown.back() == L' ') {
            shown.remove_suffix(1);
        }
        std::string utf8(shown.size() * 4 + 1, '\0');
        const int length =
            ::WideCharToMultiByte(CP_UTF8, 0, shown.data(), static_cast<int>(shown.size()),
                                  utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr);
        std::fwrite(utf8.data(), 1, static_cast<std::size_t>(length), out);
        std::fputc('\n', out);
    }
    std::fclose(out);
    return 0;
}

// Prints the name Windows gives the file system that holds path ("NTFS", "FAT32").
int file_system(const wchar_t* path) {
    HANDLE handle = ::CreateFileW(path, FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    wchar_t name[MAX_PATH + 1] = {};
    const bool known = handle != INVALID_HANDLE_VALUE &&
                       ::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr,
                                                       nullptr, name, MAX_PATH + 1);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    if (!known) {
        return 125;
    }
    std::printf("%ls\n", name);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"hold") == 0) {
        return hold(argv[2], FILE_SHARE_READ);
    }
    if (argc == 3 && std::wcscmp(argv[1], L"hold-deletable") == 0) {
        return hold(argv[2], FILE_SHARE_READ | FILE_SHARE_DELETE);
    }
    if (argc == 3 && std::wcscmp(argv[1], L"run") == 0) {
        return run(argv[2]);
    }
    if (argc == 4 && std::wcscmp(argv[1], L"screen") == 0) {
        const int status = run(argv[3]);
        return dump_screen(argv[2]) == 0 ? status : 125;
    }
    if (argc == 3 && std::wcscmp(argv[1], L"file-system") == 0) {
        return file_system(argv[2]);
    }
    std::fprintf(stderr,
                 "usage: windows_probe hold PATH | hold-deletable PATH | run COMMAND | screen FILE "
                 "COMMAND | "
                 "file-system PATH\n");
    return 2;
}
