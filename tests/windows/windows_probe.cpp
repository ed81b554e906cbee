// A helper for the Windows end-to-end tests, run under Wine next to tolvane.exe; it does what
// the tests cannot do from the POSIX side:
//   windows_probe hold PATH       opens PATH as another program would (others may read it, not
//                                 write or delete it), prints "held" and keeps it open for
//                                 60 seconds or until killed
//   windows_probe run COMMAND     runs COMMAND (a Windows command line, where \uXXXX stands for
//                                 that UTF-16 unit, unpaired surrogates included) with this
//                                 program's standard handles and returns its exit status
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring unescape(const wchar_t* text) {
    std::wstring result;
    for (const wchar_t* at = text; *at != L'\0'; ++at) {
        if (at[0] == L'\\' && at[1] == L'u' && std::wcslen(at) >= 6) {
            result +=
                static_cast<wchar_t>(std::wcstoul(std::wstring(at + 2, 4).c_str(), nullptr, 16));
            at += 5;
        } else {
            result += *at;
        }
    }
    return result;
}

int hold(const wchar_t* path) {
    HANDLE handle = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"hold") == 0) {
        return hold(argv[2]);
    }
    if (argc == 3 && std::wcscmp(argv[1], L"run") == 0) {
        return run(argv[2]);
    }
    std::fprintf(stderr, "usage: windows_probe hold PATH | run COMMAND\n");
    return 2;
}
