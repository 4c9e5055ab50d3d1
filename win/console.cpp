/*
 * Writes one line to a stream, through WriteConsoleW when GetConsoleMode accepts its handle, and
 * through the C runtime otherwise or when that fails.
 */
#include "win/console.h"

#include "win/utf.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <io.h>

void console_write_line(FILE* stream, const char* text) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        wchar_t* wide = qel::wide_from_utf8(text, strlen(text));
        DWORD written = 0;
        // Text still buffered in the stream must go out first, or it would appear after this line.
        fflush(stream);
        bool shown = wide &&
                     WriteConsoleW(handle, wide, static_cast<DWORD>(wcslen(wide)), &written, nullptr) &&
                     WriteConsoleW(handle, L"\n", 1, &written, nullptr);
        free(wide);
        if (shown) return;
    }
    fputs(text, stream);
    fputc('\n', stream);
}
